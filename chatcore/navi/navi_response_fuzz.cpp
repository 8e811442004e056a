// Fuzzes the navigation response parser and the answer parser behind it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chatcore/navi/navi_parser.h"
#include "chatcore/platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parse errors are logged at error level; printing each would slow the
  // run to a crawl.
  static const bool quiet = [] {
    VeskIM::SetLogThreshold(VeskIM::kLogError + 1);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  VeskCloud::NaviResponse r = VeskCloud::ParseNaviResponse(text);
  VeskCloud::NaviRecord record;
  VeskCloud::ParseNaviAnswer(r.body, &record);
  VeskCloud::ParseNaviAnswer(text, &record);
  VeskCloud::DechunkNaviBody(text);
  return 0;
}
