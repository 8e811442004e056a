/*
 * Turns the interface list into one address text; the list's order decides, because the first
 * interface to pass both tests is returned at once.
 */
#include "plugins/default_channel/mac_address.h"

#include <cstdint>

namespace lumora::plugins::default_channel {
namespace {

// Set in the first byte of a locally assigned (not globally unique) address.
constexpr uint8_t kLocallyAssigned = 0x02;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string SelectMacAddress(const std::vector<deskhost::host_services::NetInterface>& interfaces) {
  for (const auto& ni : interfaces) {
    // The empty check must precede the next line, which reads byte 0.
    if (!ni.up || ni.hardware_address.empty()) continue;
    // A first byte of 0x06 is skipped (0x06 & 0x02 is 2).
    if ((ni.hardware_address[0] & kLocallyAssigned) != 0) continue;
    std::string text;
    for (size_t i = 0; i < ni.hardware_address.size(); ++i) {
      if (i > 0) text.push_back(':');
      text.push_back(kHexDigits[ni.hardware_address[i] >> 4]);
      text.push_back(kHexDigits[ni.hardware_address[i] & 0x0F]);
    }
    return text;
  }
  return "";
}

}  // namespace lumora::plugins::default_channel
