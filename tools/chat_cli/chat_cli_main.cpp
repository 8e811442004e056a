// chat-cli: a chat user on a terminal; see chat_cli.h for the commands.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tools/chat_cli/chat_cli.h"

namespace {
constexpr int kConnectSeconds = 20;
}

// Exits with 2 for bad options, 1 when the connection fails, and 0 after "quit" or end of input.
int main(int argc, char** argv) {
  chatcli::Options options;
  const std::string problem =
      chatcli::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 2;
  }
  std::mutex out;
  // Called from the command thread and the library's threads; the mutex keeps lines whole, and the
  // flush lets a reader on a pipe see each one immediately.
  chatcli::Client client([&out](const std::string& line) {
    std::lock_guard lock(out);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!client.Connect(options, kConnectSeconds)) return 1;
  std::string line;
  while (std::getline(std::cin, line) && client.Execute(line)) {
  }
  client.Disconnect();
  return 0;
}
