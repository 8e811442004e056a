#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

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
    ni.hardware_address.assign(link->sll_addr, link->sll_addr + link->sll_halen);
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace deskhost::host_services
