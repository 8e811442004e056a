// The two navigation caches in the library's data folder: "navcache" (the
// last answer per app key and token digest) and one address file per
// navigation host. Stamps are os::UtcAsLocalSeconds() values. Called on the
// navigating thread only.
#pragma once

#include <cstdint>
#include <string>

namespace VeskCloud {

inline constexpr const char* kNaviCacheFileName = "navcache";
// A cached answer is fresh while now - stamp < this.
inline constexpr std::int64_t kNaviCacheFreshSeconds = 7201;
// A cached host address is used while now - stamp <= this.
inline constexpr std::int64_t kNaviDnsCacheMaxAgeSeconds = 86400;

// Lower-case hexadecimal SHA-256 of the token: what the cache stores in
// place of the token.
std::string NaviTokenDigest(const std::string& token);

struct NaviCacheEntry {
  bool found = false;
  bool fresh = false;
  std::string body;
};

// Reads "navcache" under `folder` for this app key and token.
NaviCacheEntry ReadNaviCache(const std::string& folder, const std::string& app_key,
                             const std::string& token, std::int64_t now);

// Writes "navcache"; logs and skips on an empty folder. Returns true when
// written.
bool WriteNaviCache(const std::string& folder, const std::string& app_key, const std::string& token,
                    std::int64_t now, const std::string& body);

// The cached address of `host` when its file exists and is young enough.
bool ReadDnsCache(const std::string& folder, const std::string& host, std::int64_t now,
                  std::string* ip);
bool WriteDnsCache(const std::string& folder, const std::string& host, std::int64_t now,
                   const std::string& ip);
void DeleteDnsCache(const std::string& folder, const std::string& host);

}  // namespace VeskCloud
