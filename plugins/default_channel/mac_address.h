// The machine's network address as the application reads it.
#pragma once

#include <string>
#include <vector>

#include "host_services/net_interfaces.h"

namespace lumora::plugins::default_channel {

// The first interface, in the listed order, that is up, has a hardware
// address, and whose address is globally assigned (bit 0x02 of the first
// byte clear), as "00:1a:2b:3c:4d:5e"; the empty string when none qualifies.
// Any thread.
std::string SelectMacAddress(const std::vector<deskhost::host_services::NetInterface>& interfaces);

}  // namespace lumora::plugins::default_channel
