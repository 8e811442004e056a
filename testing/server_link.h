// How ImServerProcess reaches the server's process: starts it with a users
// file, writes command lines to its standard input, reads its output lines
// and ends it. The POSIX side runs it as a child with two pipes. The Windows
// side runs under Wine and starts the Linux build's imserver natively through
// the Linux shell: Wine gives such a process no usable handle and no pipes,
// so the shell feeds the server's input from a file the test appends to,
// writes its output, process id and exit status to files, and the test reads
// those.
//
// Threads: one owner (ImServerProcess's) calls everything.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lumora::testing {

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  virtual bool WriteLine(const std::string& line) = 0;
  // The next output line without its line end; false after `timeout_ms` or
  // once the server has ended and everything it wrote was read.
  virtual bool ReadLine(std::string* line, int timeout_ms) = 0;
  // Waits up to `timeout_ms` for the server to end (after "quit") and
  // returns its exit status; kills it and returns -1 when it does not end.
  virtual int Finish(int timeout_ms) = 0;
  virtual long pid() const = 0;
  // What the server wrote on standard error where the test cannot see it.
  virtual std::string Diagnostics() const { return {}; }
};

// Starts `binary` with `args` followed by "--users FILE", FILE holding
// `users_json`. Null with *error set when the server could not be started.
std::unique_ptr<ServerLink> StartServerLink(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            const std::string& users_json, std::string* error);

}  // namespace lumora::testing
