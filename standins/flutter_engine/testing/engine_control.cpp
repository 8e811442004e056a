/*
 * Sends commands as single lines over one socket and takes the next line that comes back as the
 * reply. Connect is the way to get an object; Call parses what CallRaw returns, and WaitFor and
 * Entries build their commands and go through Call. Replies are matched to commands by order
 * alone, so one command must be answered before the next is sent. Bytes that arrive beyond a
 * reply's newline stay in pending_ for the following call.
 */
#include "engine_control.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <thread>

#include "socket.h"

namespace standin::testing {

std::unique_ptr<EngineControl> EngineControl::Connect(const std::string& address,
                                                      std::chrono::milliseconds timeout,
                                                      std::string* error) {
  std::string why;
  ControlAddress parsed;
  // A malformed address fails at once, since waiting would not mend it; only the connection itself
  // is retried.
  if (!ParseControlAddress(address, &parsed, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    os::Socket socket = os::Connect(parsed, &why);
    if (socket.valid()) {
      return std::unique_ptr<EngineControl>(
          new EngineControl(std::make_unique<os::Socket>(std::move(socket))));
    }
    // Checked after an attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = "connect " + address + ": " + why;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

EngineControl::EngineControl(std::unique_ptr<os::Socket> socket) : socket_(std::move(socket)) {}

// Defined here because the header only declares os::Socket, and unique_ptr needs the full type to
// delete it.
EngineControl::~EngineControl() = default;

std::optional<std::string> EngineControl::CallRaw(const std::string& command,
                                                  std::chrono::milliseconds timeout) {
  if (!socket_->SendAll(command + "\n")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered bytes are searched before the socket is read, because one read can bring more than
    // one line or only part of one.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string reply = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return reply;
    }
    // Worked out anew each round, so a reply trickling in by pieces cannot stretch the timeout.
    // Less than a whole millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const os::Readiness r = os::WaitReadable(*socket_, nullptr, static_cast<int>(left.count()));
    if (r == os::Readiness::kFailed) return std::nullopt;
    if (r != os::Readiness::kReadable) continue;
    char chunk[4096];
    const long n = socket_->Read(chunk, sizeof(chunk));
    // Zero means the other side closed the connection, so the rest of the line will not come.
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
  // The explicit length keeps embedded NULs. The writer escapes newlines, which would otherwise
  // split the command in two.
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return sb.GetString();
}

namespace {
// Gives members without braces or a leading comma. The type is written even when empty; the other
// two are left out.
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

// A failed call also gives an empty array, so the result alone does not tell it from "no matches".
rapidjson::Document EngineControl::Entries(const std::string& type, const std::string& channel,
                                           const std::string& method) {
  rapidjson::Document out(rapidjson::kArrayType);
  auto reply = Call("{\"cmd\":\"transcript\"," + FilterMembers(type, channel, method) + "}");
  if (reply && reply->IsObject() && reply->HasMember("entries") && (*reply)["entries"].IsArray())
    out.CopyFrom((*reply)["entries"], out.GetAllocator());
  return out;
}

}  // namespace standin::testing
