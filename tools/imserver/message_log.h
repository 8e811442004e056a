// The service's messages: every message kept once with its server-made UID
// and time, each user's inbox (received and sent, in time order) for paged
// pulls, each conversation's history, and an optional SQLite file that keeps
// them across restarts.
//
// Threads: one owner, the VMTP loop thread; nothing here locks.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace imserver {

struct StoredMessage {
  std::int64_t seq = 0;      // order of arrival, from 1
  std::string uid;           // server-made
  std::int64_t time_ms = 0;  // server-made, strictly increasing over the service
  std::string sender;
  int type = 0;        // conversation type
  std::string target;  // peer, group, chatroom or account as the sender named it
  std::string classname;
  std::string content;
  std::int64_t flags = 0;  // message status bits as the receiver reads them
};

// One message of a pull or history page, with its direction for the reader.
struct PageEntry {
  const StoredMessage* message = nullptr;
  bool sent = false;  // sent by the user who asked
};

struct Page {
  std::vector<PageEntry> entries;
  bool last = true;  // nothing remains beyond this page
};

class MessageLog {
 public:
  MessageLog() = default;
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // Opens (creating) the SQLite file and loads every message it holds.
  // Returns false with *error set when the file cannot be used.
  bool Open(const std::string& path, std::string* error);
  bool persistent() const { return db_ != nullptr; }

  // Gives the message its UID, time and sequence number, keeps it (writing
  // it to the file when one is open) and returns the kept record, which
  // stays valid for the life of the log. Returns null when the file refused
  // the write (the message is then not kept).
  const StoredMessage* Add(StoredMessage m);
  // Gives a message that is passed on but not kept its UID and time.
  StoredMessage Stamp(StoredMessage m);
  // A time on the same strictly increasing clock as the messages', so a time
  // handed out now is later than every message already stamped.
  std::int64_t Now() { return NextTime(); }
  const StoredMessage* FindUid(const std::string& uid) const;
  std::size_t size() const { return messages_.size(); }
  const StoredMessage& at(std::size_t i) const { return messages_[i]; }

  // Files a kept message in `user`'s inbox.
  void FileForUser(const std::string& user, const StoredMessage& m, bool sent);
  // Inbox page: received messages newer than `received_after` and sent ones
  // newer than `sent_after`, oldest first, at most `limit`.
  Page Pull(const std::string& user, std::int64_t received_after, std::int64_t sent_after,
            std::size_t limit) const;

  // Files a kept message in the history of conversation `key`.
  void FileForConversation(const std::string& key, const StoredMessage& m);
  // History page of `key`: with `newer` false the messages older than
  // `time_ms` (0: from the newest), newest first; with `newer` true those
  // newer than `time_ms`, oldest first. Messages at or before `floor_ms`
  // are left out (a cleaned history).
  Page History(const std::string& key, std::int64_t time_ms, bool newer, std::size_t limit,
               std::int64_t floor_ms) const;

 private:
  struct Inbox {
    std::vector<const StoredMessage*> received;
    std::vector<const StoredMessage*> sent;
  };
  void Keep(StoredMessage m);

  std::deque<StoredMessage> messages_;  // deque: records never move
  // Keyed by a view of the kept record's own UID: no second copy of every
  // UID (records never move and their UID never changes).
  std::unordered_map<std::string_view, const StoredMessage*> by_uid_;
  std::unordered_map<std::string, Inbox> inboxes_;
  std::unordered_map<std::string, std::vector<const StoredMessage*>> conversations_;
  std::int64_t NextTime();
  std::int64_t last_time_ms_ = 0;
  std::int64_t transient_seq_ = 0;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace imserver
