#include "host_services/crash_spool.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace deskhost::host_services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDroppedPrefix = "{\"dropped\":";

std::string DroppedLine(uint64_t dropped) {
  return std::string(kDroppedPrefix) + std::to_string(dropped) + "}";
}

// The spool as lines: the events in order and the dropped count.
struct Spool {
  std::deque<std::string> events;
  size_t event_bytes = 0;  // with their line ends
  uint64_t dropped = 0;
  uint64_t dropped_in_file = 0;  // as the file's count line said

  void Add(std::string event) {
    event_bytes += event.size() + 1;
    events.push_back(std::move(event));
  }
  size_t Bytes() const { return event_bytes + (dropped > 0 ? DroppedLine(dropped).size() + 1 : 0); }
  // Drops the oldest events until the file would fit `cap`; how many.
  uint64_t Fit(size_t cap) {
    uint64_t n = 0;
    while (!events.empty() && Bytes() > cap) {
      event_bytes -= events.front().size() + 1;
      events.pop_front();
      ++dropped;
      ++n;
    }
    return n;
  }
};

// Reads the file line by line, keeping no more than `cap` bytes of events
// in memory however large a file an older version left.
Result<Spool> ReadSpool(const fs::path& path, size_t cap) {
  Spool spool;
  std::error_code ec;
  if (!fs::exists(path, ec)) return spool;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("crash spool: open " + path.string() + ": " + std::strerror(errno));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.rfind(kDroppedPrefix, 0) == 0) {
      const uint64_t n = std::strtoull(line.c_str() + kDroppedPrefix.size(), nullptr, 10);
      spool.dropped += n;
      spool.dropped_in_file += n;
      continue;
    }
    spool.Add(std::move(line));
    spool.Fit(cap);
  }
  return spool;
}

// Replaces the file by the spool's lines through a temporary file, so a
// crash leaves the old or the new spool.
Status WriteSpool(const fs::path& path, const Spool& spool) {
  if (spool.events.empty() && spool.dropped == 0) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Error("crash spool: remove " + path.string() + ": " + ec.message());
    return Ok();
  }
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (spool.dropped > 0) out << DroppedLine(spool.dropped) << '\n';
    for (const std::string& e : spool.events) out << e << '\n';
    out.flush();
    if (!out) return Error("crash spool: write " + temp.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error("crash spool: replace " + path.string() + ": " + ec.message());
  }
  return Ok();
}

}  // namespace

Result<uint64_t> AppendToSpool(const std::string& path, const std::vector<std::string>& events,
                               size_t cap) {
  std::error_code ec;
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return Error("crash spool: create " + p.parent_path().string() + ": " + ec.message());
  std::string lines;
  for (const std::string& e : events) {
    lines += e;
    lines += '\n';
  }
  // The common case: the events fit, and are appended.
  const uintmax_t size = fs::exists(p, ec) ? fs::file_size(p, ec) : 0;
  if (!ec && size + lines.size() <= cap) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    if (!out) return Error("crash spool: open " + path + ": " + std::strerror(errno));
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    out.flush();
    if (!out) return Error("crash spool: write " + path + ": " + std::strerror(errno));
    return uint64_t{0};
  }
  DESKHOST_ASSIGN_OR_RETURN(Spool spool, ReadSpool(p, cap));
  for (const std::string& e : events) spool.Add(e);
  spool.Fit(cap);
  DESKHOST_TRY(WriteSpool(p, spool));
  return spool.dropped - spool.dropped_in_file;
}

Result<std::vector<std::string>> TakeSpooledEvents(const std::string& path, size_t cap) {
  DESKHOST_ASSIGN_OR_RETURN(Spool spool, ReadSpool(fs::path(path), cap));
  std::vector<std::string> events(std::make_move_iterator(spool.events.begin()),
                                  std::make_move_iterator(spool.events.end()));
  spool.events.clear();
  spool.event_bytes = 0;
  DESKHOST_TRY(WriteSpool(fs::path(path), spool));
  return events;
}

}  // namespace deskhost::host_services
