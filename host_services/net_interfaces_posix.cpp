#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_services/net_interfaces.h"

namespace deskhost::host_services {

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  // Each interface has one link-layer entry carrying its hardware address;
  // the system lists those in interface order.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ni;
    ni.name = a->ifa_name;
    ni.up = (a->ifa_flags & IFF_UP) != 0;
    // The loopback's all-zero address stands for "no address", as on
    // systems that list none for it.
    const bool all_zero = std::all_of(link->sll_addr, link->sll_addr + link->sll_halen,
                                      [](unsigned char b) { return b == 0; });
    if (!all_zero) ni.hardware_address.assign(link->sll_addr, link->sll_addr + link->sll_halen);
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace deskhost::host_services
