// A small client of the engine's control channel for tests and tools: one
// connection, one JSON-line command at a time.
// Thread: one caller at a time per object.
#ifndef STANDIN_FLUTTER_ENGINE_TESTING_ENGINE_CONTROL_H_
#define STANDIN_FLUTTER_ENGINE_TESTING_ENGINE_CONTROL_H_

#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace standin::os {
class Socket;
}

namespace standin::testing {

class EngineControl {
 public:
  // Connects to `address` (a Unix socket path or "tcp:127.0.0.1:PORT"),
  // retrying until the engine listens or `timeout` passes; nullptr then,
  // with `error` set.
  static std::unique_ptr<EngineControl> Connect(const std::string& address,
                                                std::chrono::milliseconds timeout,
                                                std::string* error = nullptr);
  ~EngineControl();
  EngineControl(const EngineControl&) = delete;
  EngineControl& operator=(const EngineControl&) = delete;

  // Sends one command (a JSON object text, no newline) and returns the reply
  // line, or nullopt when the connection fails or no reply comes within
  // `timeout`.
  std::optional<std::string> CallRaw(const std::string& command, std::chrono::milliseconds timeout);
  // The same, parsed; a reply that is not JSON gives nullopt.
  std::optional<rapidjson::Document> Call(
      const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits (in the engine) until the transcript holds `count` entries of
  // `type` (and `channel`/`method` when not empty); true when it does.
  bool WaitFor(const std::string& type, size_t count, std::chrono::milliseconds timeout,
               const std::string& channel = "", const std::string& method = "");
  // Transcript entries matching the filter, as a JSON array.
  rapidjson::Document Entries(const std::string& type, const std::string& channel = "",
                              const std::string& method = "");

 private:
  explicit EngineControl(std::unique_ptr<os::Socket> socket);
  std::unique_ptr<os::Socket> socket_;
  std::string pending_;  // bytes read past the last reply line
};

// JSON text of a string, quoted and escaped, for building commands.
std::string Quote(const std::string& text);

}  // namespace standin::testing

#endif
