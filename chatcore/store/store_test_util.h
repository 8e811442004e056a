// Helpers shared by the store's tests: a fresh folder per test, save
// argument builders, a log capture and a second raw connection for checks.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/model/content_registry.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_log.h"

namespace VeskIM::testing {

// db_path builds the file's path from these two names, so a test must open its store with the same
// ones for RawDb to reach the same file.
inline constexpr const char* kAppKey = "appkey";
inline constexpr const char* kUser = "me";

class TempFolder {
 public:
  // With a trailing separator, as the data folder is given to the store.
  std::string folder() const { return tmp_.folder(); }
  // Only joins the string and creates nothing. The default user gives appkey, me and storage below
  // the temporary folder.
  std::string db_path(const std::string& user = kUser) const {
    constexpr char kSep = VeskCloud::os::kPathSeparator;
    return tmp_.path() + kSep + kAppKey + kSep + user + kSep + "storage";
  }

 private:
  VeskCloud::testing::TempFolder tmp_{"store_test"};
};

// The text goes in without JSON escaping, so pass text free of quotes, backslashes and control
// characters.
inline std::string TextJson(const std::string& text) { return "{\"content\":\"" + text + "\"}"; }

// The sender is the target itself, as in a private chat; a test that needs another sender sets
// sender_id afterwards. One time serves as both send and receive time.
inline MessageStore::SaveArgs Received(const std::string& target, int64_t send_time,
                                       const std::string& uid = "", int32_t type = 1) {
  MessageStore::SaveArgs a;
  a.target_id = target;
  a.type = type;
  a.object_name = "QX:TxtMsg";
  a.sender_id = target;
  a.content = TextJson("hi");
  a.direction = MessageStore::kReceived;
  a.read_flag = 0;
  a.read_status = 0;
  a.send_status = 30;
  a.send_time = send_time;
  a.receive_time = send_time;
  a.uid = uid;
  a.searchable = "hi";
  return a;
}

// Starts from Received, so everything but direction and send_status keeps that helper's values,
// sender_id included.
inline MessageStore::SaveArgs Sent(const std::string& target, int64_t send_time,
                                   int32_t send_status = 30, int32_t type = 1) {
  MessageStore::SaveArgs a = Received(target, send_time, "", type);
  a.direction = MessageStore::kSent;
  a.send_status = send_status;
  return a;
}

// Collects the store's log lines while alive.
class LogCapture {
 public:
  LogCapture() { SetStoreLogSink(&LogCapture::Sink, this); }
  // Clears the sink instead of putting an earlier one back, so captures must not overlap.
  ~LogCapture() { SetStoreLogSink(nullptr, nullptr); }
  // Matches a whole line, not a part of one.
  bool Contains(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  // Static because the sink is a plain function with a context pointer. The lock lets a test call
  // Contains while another thread logs.
  static void Sink(const char* line, void* self) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A separate connection for reading what the store wrote.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // sqlite3_close refuses while a statement is still open, which is why Int and Texts finalize
  // theirs on every path. Statements made through handle() need the same.
  ~RawDb() { sqlite3_close(db_); }
  // First column of the first row as an integer; `fallback` without a row.
  int64_t Int(const std::string& sql, int64_t fallback = -999) {
    sqlite3_stmt* st = nullptr;
    // Stays in place for a failed prepare as well as for no row. A NULL column is different:
    // MAX(id) over an empty table returns a row and reads as 0.
    int64_t v = fallback;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }
  std::vector<std::string> Texts(const std::string& sql, int column = 0) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // The pointer is good only until the next step, so the text is copied at once. NULL comes
        // out as an empty string.
        const unsigned char* t = sqlite3_column_text(st, column);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline void RegisterBuiltInContents() {
  // An inline function's static is shared by all translation units, so the factories are added
  // once per process however many tests call this.
  static std::once_flag once;
  std::call_once(once, [] { ContentRegistry::shared().addBuiltInFactories(); });
}

}  // namespace VeskIM::testing
