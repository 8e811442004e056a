/*
 * Keeps entries in memory as finished JSON text, beside the type, channel and method that filters
 * compare. Append numbers an entry and wakes WaitFor, which recounts the matches; Dump and Count
 * read the same list under the same mutex. Entries are only added, so number n stays at index n -
 * 1.
 */
#include "transcript.h"

#include "codecs.h"
#include "flutter_engine_api.h"

namespace standin {

Transcript::Transcript(uint64_t start_ns) : start_ns_(start_ns) {}

uint64_t Transcript::Append(const char* type, rapidjson::Document entry) {
  if (!entry.IsObject()) entry.SetObject();
  Entry e;
  e.type = type;
  if (entry.HasMember("channel") && entry["channel"].IsString())
    e.channel = entry["channel"].GetString();
  // "call" is looked at last, so its method wins if both have one.
  for (const char* holder : {"decoded", "call"}) {
    if (entry.HasMember(holder) && entry[holder].IsObject() && entry[holder].HasMember("method") &&
        entry[holder]["method"].IsString())
      e.method = entry[holder]["method"].GetString();
  }
  const double time_ms = static_cast<double>(FlutterEngineGetCurrentTime() - start_ns_) / 1e6;
  std::lock_guard<std::mutex> lock(mu_);
  // Taken under the lock, so numbers follow list order without gaps.
  const uint64_t seq = entries_.size() + 1;
  rapidjson::Document ordered(rapidjson::kObjectType);
  auto& oa = ordered.GetAllocator();
  ordered.AddMember("seq", seq, oa);
  ordered.AddMember("type", rapidjson::Value(type, oa), oa);
  ordered.AddMember("time_ms", time_ms, oa);
  for (rapidjson::SizeType i = 0; i < entry.MemberCount(); ++i) {
    auto& m = entry.MemberBegin()[i];
    // Copied with the new document's allocator, so it holds no memory owned by entry.
    rapidjson::Value name(m.name, oa), value(m.value, oa);
    ordered.AddMember(name, value, oa);
  }
  e.json = ToJsonText(ordered);
  entries_.push_back(std::move(e));
  changed_.notify_all();
  return seq;
}

bool Transcript::Matches(const Entry& e, const TranscriptFilter& f) {
  return (f.type.empty() || e.type == f.type) && (f.channel.empty() || e.channel == f.channel) &&
         (f.method.empty() || e.method == f.method);
}

std::string Transcript::Dump(uint64_t since, const TranscriptFilter& filter, size_t limit) const {
  std::string out = "[";
  size_t n = 0;
  std::lock_guard<std::mutex> lock(mu_);
  // since is the first number included: 3 starts at index 2, while 0 and 1 both start at the
  // beginning.
  for (size_t i = since > 0 ? since - 1 : 0; i < entries_.size(); ++i) {
    if (!Matches(entries_[i], filter)) continue;
    if (n++ > 0) out += ",";
    out += entries_[i].json;
    if (limit != 0 && n == limit) break;
  }
  return out + "]";
}

// The caller must hold mu_. WaitFor uses this because Count would lock the mutex again.
size_t Transcript::CountLocked(const TranscriptFilter& filter) const {
  size_t n = 0;
  for (const auto& e : entries_) n += Matches(e, filter) ? 1 : 0;
  return n;
}

size_t Transcript::Count(const TranscriptFilter& filter) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(filter);
}

// Returns the last count, which may be below the one asked for after a timeout or Stop.
size_t Transcript::WaitFor(const TranscriptFilter& filter, size_t count,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t n = 0;
  changed_.wait_for(lock, timeout, [&] {
    n = CountLocked(filter);
    return stopped_ || n >= count;
  });
  return n;
}

void Transcript::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace standin
