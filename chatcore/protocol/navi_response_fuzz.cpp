// Fuzzes the navigation response parser and the answer parser behind it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chatcore/protocol/navi_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  VeskCloud::NaviResponse r = VeskCloud::ParseNaviResponse(text);
  VeskCloud::NaviRecord record;
  VeskCloud::ParseNaviAnswer(r.body, &record);
  VeskCloud::ParseNaviAnswer(text, &record);
  VeskCloud::DechunkNaviBody(text);
  return 0;
}
