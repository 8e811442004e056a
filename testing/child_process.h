// Test programs started as child processes: a second chat client, or the
// test program itself in another role. The child's standard input and output
// are pipes the test writes lines to and reads lines from; its standard error
// is the test's (ChildOptions changes what it is given). One header for every
// platform; the sides live in child_process_posix.cpp and
// child_process_win.cpp.
//
// Threads: one owner (the test's thread) calls everything; the object is not
// shared. The destructor closes the child's input, gives it a moment to end
// and kills it when it does not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

// Variables added to (or replacing those of) the test's own environment.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// How a child is started beyond its program, arguments and environment. An
// option the system cannot honour makes Start fail with a reason, never
// passes silently.
struct ChildOptions {
  // The child's standard output and error go to this file, created or
  // emptied, instead of a pipe; ReadLine then has nothing to read.
  std::string output_file;
  // The child's working folder; empty keeps the test's.
  std::string working_folder;
  // The child is killed when the test process ends, however it ends, so an
  // aborted test leaves nothing running. Linux: a parent-death signal, which
  // the kernel sends when the thread that called Start ends, so call it from
  // a thread that lives as long as the child should. Windows: a job object
  // that ends with the test process.
  bool die_with_parent = false;
  // A descriptor of the test's that the child inherits as its descriptor 3
  // (-1: none). POSIX only: Windows has no numbered descriptors to pass, and
  // Start refuses it there.
  int descriptor_3 = -1;
};

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the arguments that follow. False with
  // *error set when it could not be started.
  bool Start(const std::vector<std::string>& argv, const EnvOverrides& env = {},
             std::string* error = nullptr);
  bool Start(const std::vector<std::string>& argv, const EnvOverrides& env,
             const ChildOptions& options, std::string* error = nullptr);
  bool running() const;
  // The child's process id; -1 when none runs.
  long pid() const;

  // Writes one line to the child's input; false once the pipe is gone.
  bool WriteLine(const std::string& line);
  // Closes the child's input: it reads the end.
  void CloseInput();
  // The next line of the child's output without its line end; false after
  // `timeout_ms` or at the end of the output.
  bool ReadLine(std::string* line, int timeout_ms);
  // Waits for the child to end and returns its exit status; -1 when it did
  // not end within `timeout_ms` (it is then killed) or was killed.
  int Wait(int timeout_ms);
  // Waits up to `timeout_ms` for the child to end: its exit status (-1 when
  // a signal ended it), or nothing while it still runs, which it is left
  // doing. Nothing also when no child runs. While waiting, the child's
  // output is read ahead for ReadLine, so a child that writes a lot as it
  // ends is not held up by a full pipe.
  std::optional<int> WaitForExit(int timeout_ms);
  // Ends the child at once.
  void Kill();

  struct Handles;  // the platform's side

 private:
  bool FillBuffer(int timeout_ms);

  std::unique_ptr<Handles> handles_;
  std::string buffered_;
};

// Starts a program, lets it run to its end and returns its exit status (-1
// when it could not start or did not end within `timeout_ms`). Its output is
// read and dropped.
int RunToEnd(const std::vector<std::string>& argv, const EnvOverrides& env, int timeout_ms,
             std::string* error = nullptr);

// The path of the running program, for starting it again in another role.
std::string SelfPath();

}  // namespace lumora::testing
