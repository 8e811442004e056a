/*
 * Turns typed command lines into calls on the chat library and prints what its callbacks bring
 * back. Connect registers the callbacks, which find the one Client through g_client; they update
 * status_ and received_ under mu_ and signal changed_, on which Connect and the wait command
 * block. Received, acknowledged and stored messages share one path: JSON is read into a ChatLine,
 * and FormatLine renders it if it is marked ok. A send is reported later from a callback, while
 * history is read from a buffer as soon as the call returns.
 */
#include "tools/chat_cli/chat_cli.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/chatcore_api.h"

namespace chatcli {
namespace {

constexpr int32_t kPrivateConversation = 1;
constexpr const char* kTextObject = "QX:TxtMsg";
constexpr int32_t kDefaultHistoryCount = 20;
constexpr int32_t kOlder = 1;
constexpr int64_t kFromNewest = 0;
constexpr int kDefaultWaitSeconds = 10;
constexpr size_t kRecordBytes = 10240;
constexpr size_t kListBytes = 1 << 20;
constexpr int64_t kMsPerSecond = 1000;

Client* g_client = nullptr;  // the library's callbacks carry no context

std::string jsonText(const std::string& text) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("content");
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  w.EndObject();
  return buf.GetString();
}

// Gives "" both for an absent member and for one that is not a string. `v` must be a JSON object,
// which callers check first.
std::string member(const rapidjson::Value& v, const char* key) {
  auto it = v.FindMember(key);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// Leaves ok false on each early return, though sender, target and time may already be filled in.
ChatLine fromValue(const rapidjson::Value& v) {
  ChatLine line;
  if (!v.IsObject()) return line;
  line.from = member(v, "senderUserId");
  line.to = member(v, "targetId");
  // In a private conversation the target is the other user; the sender of
  // an outgoing message is us, so the line reads sender -> other.
  if (line.to == line.from) line.to.clear();
  if (auto t = v.FindMember("sentTime"); t != v.MemberEnd() && t->value.IsInt64())
    line.sent_ms = t->value.GetInt64();
  // The content is JSON text inside a JSON string, so it needs a second parse. A missing content
  // arrives here as "", which fails to parse and takes the same exit as malformed text.
  rapidjson::Document content;
  const std::string text = member(v, "content");
  content.Parse(text.c_str());
  if (content.HasParseError() || !content.IsObject()) return line;
  line.text = member(content, "content");
  // Presence decides, not length: an empty text message is still ok.
  line.ok = content.HasMember("content");
  return line;
}

const char* statusName(int32_t s) {
  switch (s) {
    case VeskIM::kStatusConnected:
      return "connected";
    case VeskIM::kStatusConnecting:
      return "connecting";
    case VeskIM::kStatusDisconnected:
      return "disconnected";
    case VeskIM::kStatusNetworkUnavailable:
      return "network unavailable";
    case VeskIM::kStatusTokenIncorrect:
      return "token incorrect";
    case VeskIM::kStatusSignedOut:
      return "signed out";
    default:
      return "other";
  }
}

}  // namespace

// Stands outside the unnamed namespace so that it is the type Client names as its friend;
// otherwise it could not reach print_, OnMessage and OnStatus.
struct Callbacks {
  static void Message(const char* json) {
    if (g_client != nullptr) g_client->OnMessage(json);
  }
  static void Status(int32_t status) {
    if (g_client != nullptr) g_client->OnStatus(status);
  }
  // The acknowledged message carries the service's time.
  static void Sent(const char* json, int32_t) {
    if (g_client == nullptr) return;
    // Only printed, not added to received_, so the wait command does not match our own messages.
    ChatLine line = ParseMessage(json);
    if (line.ok) g_client->print_(FormatLine(line));
  }
  static void Failed(const char* json, int32_t code) {
    if (g_client == nullptr) return;
    rapidjson::Document d;
    d.Parse(json);
    const std::string text = d.HasParseError() ? "" : fromValue(d).text;
    g_client->print_("error send failed " + std::to_string(code) + ": " + text);
  }
};

ChatLine ParseMessage(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  if (d.HasParseError()) return {};
  return fromValue(d);
}

std::vector<ChatLine> ParseHistory(const std::string& json) {
  std::vector<ChatLine> out;
  rapidjson::Document d;
  d.Parse(json.c_str());
  if (d.HasParseError() || !d.IsObject()) return out;
  auto list = d.FindMember("list");
  if (list == d.MemberEnd() || !list->value.IsArray()) return out;
  for (const auto& entry : list->value.GetArray()) {
    // Each entry holds one message's own JSON text under "obj".
    if (!entry.IsObject()) continue;
    // An entry without a string "obj" parses as "" and is dropped here along with non-text
    // messages.
    ChatLine line = ParseMessage(member(entry, "obj"));
    if (line.ok) out.push_back(line);
  }
  // Stable, so messages with the same time keep the order the library gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatLine& a, const ChatLine& b) { return a.sent_ms < b.sent_ms; });
  return out;
}

std::string FormatLine(const ChatLine& line) {
  // Whole seconds only: 3723000 ms becomes 3723 s, shown as 01:02:03. gmtime_r fills a local tm
  // because callback threads and the command thread both format lines.
  const std::time_t seconds = static_cast<std::time_t>(line.sent_ms / kMsPerSecond);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string out = std::string("[") + clock + "] " + line.from;
  if (!line.to.empty()) out += " -> " + line.to;
  return out + ": " + line.text;
}

std::string ParseOptions(const std::vector<std::string>& args, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before the name, so a lone "--foo" is reported as a missing value, not as an unknown
    // option. A repeated option keeps its last value.
    if (i + 1 >= args.size()) return "missing value after " + a;
    if (a == "--navi") {
      out.navi = args[++i];
    } else if (a == "--app-key") {
      out.app_key = args[++i];
    } else if (a == "--token") {
      out.token = args[++i];
    } else {
      return "unknown option " + a;
    }
  }
  if (out.navi.empty() || out.app_key.empty() || out.token.empty())
    return "usage: chat-cli --navi URL --app-key KEY --token TOKEN";
  return "";
}

Client::Client(std::function<void(const std::string&)> print) : print_(std::move(print)) {
  g_client = this;
}

bool Client::Connect(const Options& options, int timeout_seconds) {
  initWithAppkey(options.app_key.c_str());
  setServerInfo(options.navi.c_str(), "");
  // Both callbacks are set before connectWithToken so that no status or message of the new
  // connection is missed.
  setConnectCallback(&Callbacks::Status);
  setMessageCallback(&Callbacks::Message);
  connectWithToken(options.token.c_str(), "");
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a connection made before the lock was taken
  // counts. Any other status, even a refused token, leaves the wait running to its limit.
  const bool up = changed_.wait_for(lock, std::chrono::seconds(timeout_seconds),
                                    [&] { return status_ == VeskIM::kStatusConnected; });
  // Runs with mu_ held, so print_ must not call back into this Client.
  if (!up) print_(std::string("error not connected: ") + statusName(status_));
  return up;
}

void Client::Disconnect() {
  // The callbacks are removed afterwards, so a status reported during disconnect() is still
  // printed.
  disconnect();
  setMessageCallback(nullptr);
  setConnectCallback(nullptr);
}

void Client::OnMessage(const std::string& json) {
  ChatLine line = ParseMessage(json);
  if (!line.ok) return;
  {
    // The lock ends before notifying and printing, so a slow print_ does not hold up a waiter.
    // "seen" may therefore appear before the message's own line.
    std::lock_guard lock(mu_);
    received_.push_back(line.text);
  }
  changed_.notify_all();
  print_(FormatLine(line));
}

void Client::OnStatus(int32_t status) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  changed_.notify_all();
  print_(std::string("status ") + statusName(status));
}

bool Client::Execute(const std::string& input) {
  std::istringstream in(input);
  std::string command;
  in >> command;
  if (command.empty()) return true;
  if (command == "quit") return false;
  if (command == "send") {
    std::string user, text;
    in >> user;
    // Skips the blanks after the user and takes the rest of the line, inner spaces included. "send
    // bob" alone leaves text empty and gets the usage error.
    std::getline(in >> std::ws, text);
    if (user.empty() || text.empty()) {
      print_("error usage: send <user> <text>");
      return true;
    }
    // The line is printed when the service acknowledges it (or the error
    // when it does not).
    std::string out(kRecordBytes, '\0');
    sendMessageN(kPrivateConversation, user.c_str(), kTextObject, jsonText(text).c_str(), "", "",
                 nullptr, &Callbacks::Sent, &Callbacks::Failed, out.data(), out.size());
    return true;
  }
  if (command == "history") {
    std::string user;
    int32_t count = kDefaultHistoryCount;
    in >> user;
    // Failed extraction can set count to 0, hence the reset: "history bob" and "history bob x"
    // both ask for 20, while "history bob 0" is refused.
    if (!(in >> count)) count = kDefaultHistoryCount;
    if (user.empty() || count <= 0) {
      print_("error usage: history <user> [count]");
      return true;
    }
    std::string out(kListBytes, '\0');
    getHistoryMessagesN(kPrivateConversation, user.c_str(), kFromNewest, count, nullptr, kOlder,
                        out.data(), out.size());
    // Reads up to the first NUL; a buffer left untouched reads as "" and prints a count of 0.
    const auto lines = ParseHistory(out.c_str());
    print_("history " + user + " " + std::to_string(lines.size()));
    for (const ChatLine& l : lines) print_("  " + FormatLine(l));
    return true;
  }
  if (command == "wait") {
    std::string needle;
    int seconds = kDefaultWaitSeconds;
    in >> needle;
    if (!(in >> seconds)) seconds = kDefaultWaitSeconds;
    std::unique_lock lock(mu_);
    // received_ is never emptied, so a message that arrived before the command satisfies it at
    // once.
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      return std::any_of(received_.begin(), received_.end(),
                         [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    });
    lock.unlock();
    print_(seen ? "seen " + needle : "error not seen: " + needle);
    return true;
  }
  print_("error unknown command: " + command);
  return true;
}

}  // namespace chatcli
