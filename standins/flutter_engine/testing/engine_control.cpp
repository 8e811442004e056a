#include "engine_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <thread>

namespace standin::testing {

std::unique_ptr<EngineControl> EngineControl::Connect(const std::string& path,
                                                      std::chrono::milliseconds timeout,
                                                      std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "socket path too long";
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
      return std::unique_ptr<EngineControl>(new EngineControl(fd));
    const int err = errno;
    if (fd >= 0) close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = std::string("connect ") + path + ": " + std::strerror(err);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

EngineControl::~EngineControl() { close(fd_); }

std::optional<std::string> EngineControl::CallRaw(const std::string& command,
                                                  std::chrono::milliseconds timeout) {
  const std::string line = command + "\n";
  for (size_t off = 0; off < line.size();) {
    const ssize_t w = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return std::nullopt;
    off += static_cast<size_t>(w);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string reply = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<rapidjson::Document> EngineControl::Call(const std::string& command,
                                                       std::chrono::milliseconds timeout) {
  auto raw = CallRaw(command, timeout);
  if (!raw) return std::nullopt;
  rapidjson::Document d;
  d.Parse(raw->c_str());
  if (d.HasParseError()) return std::nullopt;
  return d;
}

std::string Quote(const std::string& text) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return sb.GetString();
}

namespace {
std::string FilterMembers(const std::string& type, const std::string& channel,
                          const std::string& method) {
  std::string s = "\"type\":" + Quote(type);
  if (!channel.empty()) s += ",\"channel\":" + Quote(channel);
  if (!method.empty()) s += ",\"method\":" + Quote(method);
  return s;
}
}  // namespace

bool EngineControl::WaitFor(const std::string& type, size_t count,
                            std::chrono::milliseconds timeout, const std::string& channel,
                            const std::string& method) {
  auto reply = Call("{\"cmd\":\"wait\"," + FilterMembers(type, channel, method) +
                        ",\"count\":" + std::to_string(count) +
                        ",\"timeout_ms\":" + std::to_string(timeout.count()) + "}",
                    timeout + std::chrono::seconds(5));
  return reply && reply->IsObject() && reply->HasMember("ok") && (*reply)["ok"].IsTrue();
}

rapidjson::Document EngineControl::Entries(const std::string& type, const std::string& channel,
                                           const std::string& method) {
  rapidjson::Document out(rapidjson::kArrayType);
  auto reply = Call("{\"cmd\":\"transcript\"," + FilterMembers(type, channel, method) + "}");
  if (reply && reply->IsObject() && reply->HasMember("entries") && (*reply)["entries"].IsArray())
    out.CopyFrom((*reply)["entries"], out.GetAllocator());
  return out;
}

}  // namespace standin::testing
