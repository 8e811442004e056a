// engine-ctl: sends JSON-line commands to the engine's control socket and
// prints each reply on its own line. Commands come from the arguments, or,
// without any, from standard input one per line.
//   engine-ctl [--socket ADDRESS] [--timeout-ms N] ['{"cmd":"status"}' ...]
// ADDRESS is a socket path or "tcp:127.0.0.1:PORT" and defaults to
// $LUMORA_ENGINE_CONTROL. Exit status: 0 when every
// reply has "ok": true, 1 when one has not, 2 on a usage or connection error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "engine_control.h"

int main(int argc, char** argv) {
  std::string socket_path =
      std::getenv("LUMORA_ENGINE_CONTROL") ? std::getenv("LUMORA_ENGINE_CONTROL") : "";
  long timeout_ms = 60000;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "-h" || a == "--help") {
      std::puts("usage: engine-ctl [--socket ADDRESS] [--timeout-ms N] [JSON-COMMAND ...]");
      return 0;
    } else {
      commands.push_back(a);
    }
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "engine-ctl: no socket (use --socket or LUMORA_ENGINE_CONTROL)\n");
    return 2;
  }
  std::string error;
  auto control = standin::testing::EngineControl::Connect(
      socket_path, std::chrono::milliseconds(timeout_ms), &error);
  if (!control) {
    std::fprintf(stderr, "engine-ctl: %s\n", error.c_str());
    return 2;
  }
  int status = 0;
  auto run = [&](const std::string& command) {
    auto reply = control->CallRaw(command, std::chrono::milliseconds(timeout_ms));
    if (!reply) {
      std::fprintf(stderr, "engine-ctl: no reply\n");
      status = 2;
      return false;
    }
    std::cout << *reply << std::endl;
    rapidjson::Document d;
    d.Parse(reply->c_str());
    const bool ok = !d.HasParseError() && d.IsObject() && d.HasMember("ok") && d["ok"].IsTrue();
    if (!ok && status == 0) status = 1;
    return true;
  };
  if (commands.empty()) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!run(line)) break;
    }
  } else {
    for (const auto& c : commands)
      if (!run(c)) break;
  }
  return status;
}
