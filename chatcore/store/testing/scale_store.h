// A user's store at scale for the benchmark and the slow test: a fixed,
// computable layout of conversations and messages written straight into the
// store's own schema, so the expected answers of every read can be derived
// from the layout without asking the store.
//
// Threads: the functions touch only their arguments and the given file; one
// thread per file.
#pragma once

#include <cstdint>
#include <string>

namespace VeskIM::testing {

// Message i (0-based) belongs to a "big" conversation when i is even and to
// a small one when odd, so the big conversations hold half of all messages
// and every conversation's messages are spread over the whole id range.
struct ScaleShape {
  int conversations = 10'000;
  int messages = 1'000'000;
  int big_conversations = 100;

  // The conversation index of message i.
  int ConversationOf(int64_t i) const {
    const int64_t half = i / 2;
    if (i % 2 == 0) return static_cast<int>(half % big_conversations);
    return big_conversations + static_cast<int>(half % (conversations - big_conversations));
  }
  static std::string Target(int conversation) { return "user" + std::to_string(conversation); }
  // Every tenth conversation is a group; the rest are private chats.
  static int32_t Type(int conversation) { return conversation % 10 == 3 ? 3 : 1; }
  static bool IsTop(int conversation) { return conversation % 1000 == 0; }
  // Strictly rising with i; the row id of message i is i + 1.
  static int64_t SendTime(int64_t i) { return kBaseTime + i * 10; }
  // One message in five was sent by this user, in every conversation (the
  // i / 200 term keeps a big conversation from being all sent or all received).
  static bool Outgoing(int64_t i) { return (i / 200 + i) % 5 == 4; }
  // Received messages among the newest tenth are unread; the read mark of
  // every conversation lies just before them.
  bool Unread(int64_t i) const { return !Outgoing(i) && i >= FirstUnread(); }
  int64_t FirstUnread() const { return messages - messages / 10; }
  int64_t ReadTime() const { return SendTime(FirstUnread()) - 1; }
  bool Mentions(int64_t i) const { return Unread(i) && i % 97 == 0; }
  // The search word appears in about one message in a thousand.
  static bool HasWord(int64_t i) { return i % 997 == 0; }
  static std::string Searchable(int64_t i);
  static std::string Content(int64_t i);

  static constexpr int64_t kBaseTime = 1'700'000'000'000LL;
  static constexpr const char* kWord = "needle";
  static constexpr const char* kObjectName = "QX:TxtMsg";
};

// Writes the shape into the store file at `db_path`, which a MessageStore
// has created (and closed). One transaction; the store's indexes are made
// again after the rows are in. Returns false (with nothing written) on any
// SQLite failure.
bool FillScaleStore(const std::string& db_path, const ScaleShape& shape);

}  // namespace VeskIM::testing
