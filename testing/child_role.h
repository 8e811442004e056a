// Child processes for tests that kill a process at a chosen point (crash
// safety). The work of the child is a named role with a body; the test body
// is the same on every system:
//
//   ChildRole writer("store_writer", [](const ChildArgs& args) { ... });
//   ASSERT_TRUE(writer.Start({folder, "3"}));
//   ASSERT_TRUE(writer.WaitForSteps(10));
//   EXPECT_TRUE(writer.KillAndWait().killed);
//
// POSIX forks and runs the body in the child. Windows has no fork: Start
// runs this test program again, limited to the current test, with the role
// and its arguments in the environment; when that child reaches the same
// ChildRole, the constructor runs the body there and ends the process.
// So a role must be constructed at the top of its test, before anything the
// child should not do.
//
// Threads: a ChildRole is used by the test thread that made it. The child
// side functions are called by the child's body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::testing {

using ChildArgs = std::vector<std::string>;

// Exit code a killed child reports on Windows, where a kill is an exit with
// a code of the killer's choosing (128 + SIGKILL, as shells show a kill).
inline constexpr int kKilledExitCode = 137;

struct ChildEnd {
  bool killed = false;  // ended by KillAndWait or KillCurrentProcess
  int exit_code = -1;   // the child's own exit code when not killed
};

class ChildRole {
 public:
  using Body = std::function<void(const ChildArgs& args)>;

  // In a child started for `name`, runs `body` and ends the process (exit
  // code 0 when the body returns). Elsewhere keeps the body for Start.
  ChildRole(std::string name, Body body);
  // Kills a child that is still running.
  ~ChildRole();
  ChildRole(const ChildRole&) = delete;
  ChildRole& operator=(const ChildRole&) = delete;

  // Starts one child with `args` (texts without the byte 0x1F). False when
  // a child is running or the system refused.
  bool Start(const ChildArgs& args);
  // Waits until the child has reported `count` steps since Start; false when
  // it ended first.
  bool WaitForSteps(int count);
  // Kills the child at once (SIGKILL, TerminateProcess) and reaps it.
  ChildEnd KillAndWait();
  // Waits for the child to end by itself.
  ChildEnd Wait();

  struct Process;  // the running child, one per system

 private:
  std::string name_;
  Body body_;
  std::unique_ptr<Process> child_;
  int steps_seen_ = 0;
};

// True in a process started by ChildRole::Start. On Windows already true
// before the role is reached, so a fixture can leave out set-up that only
// the parent needs (and that a killed child could not undo).
bool IsChildProcess();

// In a child: tells the parent one more step is done. False when the parent
// is gone.
bool ReportStep();

// Ends the child at once with `code`, running no exit handlers (the test
// framework's included: the parent judges the test).
[[noreturn]] void ExitChild(int code);

// Kills the calling process as abruptly as the parent's kill would.
[[noreturn]] void KillCurrentProcess();

}  // namespace lumora::testing
