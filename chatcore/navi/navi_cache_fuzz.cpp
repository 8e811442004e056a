// Feeds arbitrary bytes to the two navigation caches as their files: the
// answer cache (and the answer parser behind it, as a connect does) and a
// host's address file. A cached answer written back must read back whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/testing/fuzz_temp_folder.h"
#include "chatcore/navi/navi_cache.h"
#include "chatcore/navi/navi_parser.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_socket.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppKey = "appkey";
constexpr const char* kToken = "token";
constexpr const char* kHost = "navi.example";
// The seeds' stamps are near this.
constexpr std::int64_t kNow = 1'700'000'000;

const std::string& Folder() {
  static const std::string folder = deskhost::testing::FuzzTempFolder("fuzz_navi_cache").string();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Parse errors are logged; printing each would slow the run to a crawl.
  VeskIM::SetLogThreshold(VeskIM::kLogError + 1);
  Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VeskCloud;
  const std::string folder = Folder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (os::WriteWholeFile(os::JoinPath(folder, kNaviCacheFileName), text) != 0) __builtin_trap();
  if (os::WriteWholeFile(os::JoinPath(folder, kHost), text) != 0) __builtin_trap();

  NaviCacheEntry cached = ReadNaviCache(folder, kAppKey, kToken, kNow);
  if (cached.found) {
    NaviRecord record;
    ParseNaviAnswer(cached.body, &record);
    if (!WriteNaviCache(folder, kAppKey, kToken, kNow, cached.body)) __builtin_trap();
    NaviCacheEntry again = ReadNaviCache(folder, kAppKey, kToken, kNow);
    if (!again.found || !again.fresh || again.body != cached.body) __builtin_trap();
  }

  std::string ip;
  if (ReadDnsCache(folder, kHost, kNow, &ip)) {
    os::IsIPv4Literal(ip);
    if (ip.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
