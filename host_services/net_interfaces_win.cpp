#include <winsock2.h>
// In this order: each needs the one before.
#include <windows.h>
// After windows.h, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "base/win_text.h"
#include "host_services/net_interfaces.h"

namespace deskhost::host_services {
namespace {

// The size the system's documentation suggests for a first try; a larger
// list is asked for again with the size the system reports.
constexpr ULONG kFirstListSize = 15 * 1024;
constexpr int kListAttempts = 3;

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  // Only the adapters' own records are needed, not their addresses.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstListSize;
  std::unique_ptr<char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kListAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<char[]>(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  std::vector<NetInterface> out;
  if (result == ERROR_NO_DATA) return out;
  if (result != NO_ERROR) return Error("GetAdaptersAddresses: " + win::SystemErrorText(result));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    NetInterface ni;
    ni.name = a->FriendlyName != nullptr ? win::Utf8FromWide(a->FriendlyName) : a->AdapterName;
    ni.up = a->OperStatus == IfOperStatusUp;
    const BYTE* begin = a->PhysicalAddress;
    const BYTE* end = begin + std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    // An all-zero address (the loopback's) stands for none, as on Linux.
    if (std::any_of(begin, end, [](BYTE b) { return b != 0; })) {
      ni.hardware_address.assign(begin, end);
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace deskhost::host_services
