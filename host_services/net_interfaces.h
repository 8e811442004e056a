// The machine's network interfaces as the system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace deskhost::host_services {

struct NetInterface {
  std::string name;
  bool up = false;
  // Empty when the interface has none (an all-zero address counts as none).
  std::vector<uint8_t> hardware_address;
};

// Every interface in the system's order. Any thread.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace deskhost::host_services
