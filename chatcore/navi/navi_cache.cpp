/*
 * Keeps the last navigation answer and the host addresses as text files in a folder given by the
 * caller. The answer file holds app key, token digest and stamp on a line each, then the body; an
 * address file holds a stamp line and an address line. Readers split at the newlines and judge age
 * against the caller's now, and a file they cannot read counts as a miss. Both writers end in
 * WriteCacheFile, which replaces the whole file atomically.
 */
#include "chatcore/navi/navi_cache.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "chatcore/navi/navi_log.h"
#include "chatcore/platform/os_file.h"

namespace VeskCloud {

namespace {

// A host name becomes a file name; names that would leave the folder (or
// that no file can carry) get no cache file.
bool UsableHostFileName(const std::string& host) {
  return !host.empty() && host != "." && host != ".." &&
         host.find_first_of("/\\") == std::string::npos;
}

// Takes the leading number and ignores what follows, so "12ab" gives 12. On failure *stamp keeps
// its value.
bool ParseStamp(const std::string& text, std::int64_t* stamp) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  *stamp = v;
  return true;
}

bool WriteCacheFile(const std::string& folder, const std::string& name,
                    const std::string& content) {
  if (folder.empty()) {
    NaviLog(NaviLogLevel::kDebug, "local path cannot be empty");
    return false;
  }
  if (name.empty()) {
    NaviLog(NaviLogLevel::kDebug, "file name cannot be NULL or empty");
    return false;
  }
  return os::ReplaceFileAtomically(os::JoinPath(folder, name), content) == 0;
}

}  // namespace

std::string NaviTokenDigest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa3 becomes "a3", so the 32 bytes of SHA-256 give 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

NaviCacheEntry ReadNaviCache(const std::string& folder, const std::string& app_key,
                             const std::string& token, std::int64_t now) {
  NaviCacheEntry entry;
  if (app_key.empty() || token.empty()) {
    NaviLog(NaviLogLevel::kError, "appId or token NULL.");
    return entry;
  }
  if (folder.empty()) return entry;
  std::string text;
  if (os::ReadWholeFile(os::JoinPath(folder, kNaviCacheFileName), &text) != 0) return entry;
  std::size_t n1 = text.find('\n');
  // A missing newline is carried on as npos, so the single check of n3 covers all three.
  std::size_t n2 = n1 == std::string::npos ? n1 : text.find('\n', n1 + 1);
  std::size_t n3 = n2 == std::string::npos ? n2 : text.find('\n', n2 + 1);
  if (n3 == std::string::npos) return entry;
  std::string key = text.substr(0, n1);
  // For "k\nd\n5\nbody" the newlines are at 1, 3 and 5: the digest is one character from 2, the
  // stamp one from 4, and the body starts at 6.
  std::string digest = text.substr(n1 + 1, n2 - n1 - 1);
  std::string stamp_text = text.substr(n2 + 1, n3 - n2 - 1);
  if (stamp_text == "<navi>") return entry;
  // The file holds a single entry, so another app key or token is a miss.
  if (key != app_key || digest != NaviTokenDigest(token)) return entry;
  std::int64_t stamp = 0;
  // A stamp that does not parse stays 0: the entry is still found, but with a present-day now it
  // is not fresh.
  ParseStamp(stamp_text, &stamp);
  entry.found = true;
  // Only the first three newlines separate fields; the body may contain more.
  entry.body = text.substr(n3 + 1);
  // Compared on the stamp's side: a stamp from the file may be any value,
  // and now - stamp could overflow.
  entry.fresh = stamp > now - kNaviCacheFreshSeconds;
  return entry;
}

bool WriteNaviCache(const std::string& folder, const std::string& app_key, const std::string& token,
                    std::int64_t now, const std::string& body) {
  std::string content =
      app_key + "\n" + NaviTokenDigest(token) + "\n" + std::to_string(now) + "\n" + body;
  return WriteCacheFile(folder, kNaviCacheFileName, content);
}

bool ReadDnsCache(const std::string& folder, const std::string& host, std::int64_t now,
                  std::string* ip) {
  if (folder.empty() || !UsableHostFileName(host)) return false;
  std::string text;
  if (os::ReadWholeFile(os::JoinPath(folder, host), &text) != 0) return false;
  std::size_t n1 = text.find('\n');
  if (n1 == std::string::npos) return false;
  std::int64_t stamp = 0;
  if (!ParseStamp(text.substr(0, n1), &stamp)) return false;
  std::size_t n2 = text.find('\n', n1 + 1);
  // The final newline is optional: without it the address runs to the end of the text.
  std::string addr = text.substr(n1 + 1, n2 == std::string::npos ? n2 : n2 - n1 - 1);
  // An age of exactly 86400 seconds still passes: with now 1700000000 the oldest accepted stamp is
  // 1699913600. The subtraction is on now because the file's stamp may be any value.
  if (addr.empty() || stamp < now - kNaviDnsCacheMaxAgeSeconds) return false;
  *ip = addr;
  return true;
}

bool WriteDnsCache(const std::string& folder, const std::string& host, std::int64_t now,
                   const std::string& ip) {
  // An empty host is let through so that WriteCacheFile logs it; the result is false either way.
  if (!host.empty() && !UsableHostFileName(host)) return false;
  return WriteCacheFile(folder, host, std::to_string(now) + "\n" + ip + "\n");
}

void DeleteDnsCache(const std::string& folder, const std::string& host) {
  // Same name check as for reading, so a host that can have no cache file removes nothing.
  if (folder.empty() || !UsableHostFileName(host)) return;
  os::RemoveFile(os::JoinPath(folder, host));
}

}  // namespace VeskCloud
