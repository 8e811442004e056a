#pragma once
// chat-cli: one user of the chat service on a terminal. Lines typed (or
// piped) are commands; what arrives is printed as it comes.
//
//   send <user> <text>        a text message to a user
//   history <user> [count]    the last messages with a user, oldest first
//   wait <text> [seconds]     until a message containing <text> arrived
//   quit                      sign out and end
//
// Printed lines: "[hh:mm:ss] <from>: <text>" for a message received,
// "[hh:mm:ss] <me> -> <to>: <text>" for one sent, "status <name>" for the
// connection, "error <what>" for refusals (times in UTC).
//
// Threads: Client's members are called from the command thread; the
// library's callbacks arrive on its own threads and only take `mu_`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace chatcli {

// A received or stored message, as the library's JSON gives it.
struct ChatLine {
  std::string from, to, text;
  int64_t sent_ms = 0;
  bool ok = false;  // the JSON was a message with text content
};

// Reads one message JSON of the library ("content" holds the content's own
// JSON text, whose "content" member is the text).
ChatLine ParseMessage(const std::string& json);
// "[hh:mm:ss] from: text", or "from -> to" when the conversation's target is
// not the sender (a message we sent); the time in UTC.
std::string FormatLine(const ChatLine& line);
// The text messages of a history list JSON ({"list": [{"obj": message JSON
// text}]}), oldest first.
std::vector<ChatLine> ParseHistory(const std::string& json);

struct Options {
  std::string navi;     // navigation URL
  std::string app_key;  // the service's app key
  std::string token;    // sign-in token
};

// Parses "--navi URL --app-key K --token T"; an error text when incomplete.
std::string ParseOptions(const std::vector<std::string>& args, Options& out);

class Client {
 public:
  // One client per process: the library holds a single user.
  explicit Client(std::function<void(const std::string&)> print);
  // Signs in; false (with an "error" line printed) when not connected within
  // the limit.
  bool Connect(const Options& options, int timeout_seconds);
  // Runs one command line; false for "quit".
  bool Execute(const std::string& line);
  void Disconnect();

 private:
  friend struct Callbacks;
  void OnMessage(const std::string& json);
  void OnStatus(int32_t status);

  std::function<void(const std::string&)> print_;
  std::mutex mu_;
  std::condition_variable changed_;
  int32_t status_ = -1;                // GUARDED_BY(mu_)
  std::vector<std::string> received_;  // GUARDED_BY(mu_) texts, for wait
};

}  // namespace chatcli
