/*
 * Turns a captured exception into one line of JSON and makes the ids for such events. Strings from
 * the caller pass through ValidUtf8 before the writer sees them, and line breaks inside them are
 * escaped, which lets the spool keep one event per line.
 */
#include "host_services/crash_event.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace deskhost::host_services {
namespace {

std::string Timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic of the standard library: the same on every system,
  // with no thread-unsafe or system-specific time conversion.
  const auto ms = floor<milliseconds>(t);
  // Rounding down, not towards zero, keeps the time of day positive before 1970: -1 ms becomes
  // 23:59:59.999 of the day before. 1767323045678 ms is day 20455 plus 11045678 ms, or
  // 03:04:05.678.
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, so a
// message in another encoding still makes valid JSON.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80)
      len = 1;
    else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // Fails for a byte that can't start a character and for a sequence cut off by the end of the
    // string.
    bool ok = len > 0 && i + len <= s.size();
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
    // two-byte minimum of 0x80.
    if (ok && len > 1) ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so C3 41 becomes U+FFFD followed by "A" and the valid letter
      // survives.
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::string CrashEventJson(const CapturedException& e, const std::string& event_id,
                           const std::string& product) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto str = [&](const std::string& raw) {
    const std::string s = ValidUtf8(raw);
    // Passing the length keeps text after an embedded null byte.
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  w.Key("event_id");
  str(event_id);
  w.Key("timestamp");
  str(Timestamp(e.time));
  w.Key("level");
  w.String("fatal");
  w.Key("platform");
  w.String("native");
  w.Key("product");
  str(product);
  w.Key("exception");
  w.StartObject();
  w.Key("type");
  str(e.type_name);
  w.Key("message");
  str(e.message);
  w.Key("stack_trace");
  w.StartArray();
  size_t start = 0;
  while (start < e.stack_trace.size()) {
    size_t end = e.stack_trace.find('\n', start);
    if (end == std::string::npos) end = e.stack_trace.size();
    // Skips empty lines; a last line without a line break still counts as a frame.
    if (end > start) str(e.stack_trace.substr(start, end - start));
    start = end + 1;
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string NewEventId() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Two 64-bit values of 16 zero-padded digits each, plus the terminating null.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace deskhost::host_services
