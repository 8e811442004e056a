// Transcript: an append-only log of what the application side saw (platform
// messages and replies, pointer events, window metrics, frames, textures,
// tasks, oddities of the host). Every entry is a JSON object with "seq"
// (from 1), "type" and "time_ms" (engine clock since start) plus its own
// members. Thread-safe; waiters are woken by every append and by Stop.
#ifndef STANDIN_FLUTTER_ENGINE_TRANSCRIPT_H_
#define STANDIN_FLUTTER_ENGINE_TRANSCRIPT_H_

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

struct TranscriptFilter {
  std::string type;     // empty: any
  std::string channel;  // empty: any
  std::string method;   // empty: any
};

class Transcript {
 public:
  explicit Transcript(uint64_t start_ns);

  // Any thread. `entry` must be an object; seq, type and time_ms are added.
  uint64_t Append(const char* type, rapidjson::Document entry);

  // Any thread. JSON array text of the entries with seq >= since, at most
  // `limit` of them (0: all), optionally filtered.
  std::string Dump(uint64_t since, const TranscriptFilter& filter, size_t limit = 0) const;
  size_t Count(const TranscriptFilter& filter) const;

  // Any thread. Waits until `count` entries match or the time is up or
  // Stop was called; returns the number matching at the end.
  size_t WaitFor(const TranscriptFilter& filter, size_t count, std::chrono::milliseconds timeout);

  // Wakes every waiter for good (engine shutdown).
  void Stop();

 private:
  struct Entry {
    std::string type, channel, method, json;
  };
  static bool Matches(const Entry& e, const TranscriptFilter& f);
  size_t CountLocked(const TranscriptFilter& filter) const;

  const uint64_t start_ns_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;  // entries_[i] has seq i + 1
  bool stopped_ = false;
};

}  // namespace standin

#endif
