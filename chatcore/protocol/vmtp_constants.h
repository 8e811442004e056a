// Wire constants of the VMTP protocol shared by the client and the local IM
// service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VeskCloud {

enum VmtpType : uint8_t {
  kVmtpConnect = 1,
  kVmtpConnAck = 2,
  kVmtpPublish = 3,
  kVmtpPubAck = 4,
  kVmtpQuery = 5,
  kVmtpQueryAck = 6,
  kVmtpQueryCon = 7,
  kVmtpPingReq = 12,
  kVmtpPingResp = 13,
  kVmtpDisconnect = 14,
};

// Cipher kind 0 keys; both peers must use the same values. Not secrets: the
// scramble only hides the framing from casual inspection.
inline constexpr uint8_t kScrambleKeyDefault[8] = {0x5a, 0x3c, 0x96, 0xe1, 0x27, 0x4b, 0xd8, 0x0f};
inline constexpr uint8_t kScrambleKeyAlt[8] = {0xa7, 0x19, 0x6e, 0xc2, 0x58, 0xf3, 0x0b, 0x84};

inline constexpr char kProtocolVersion[] = "2.9.4";
inline constexpr char kProtocolName[] = "QXloud";
inline constexpr uint8_t kProtocolLevel = 3;
inline constexpr char kDefaultClientId[] = "RveskCloud";
inline constexpr char kDefaultWillTopic[] = "CONNECT";

inline constexpr size_t kReceiveRingSize = 20480;
inline constexpr size_t kPackageInitialCapacity = 2048;
inline constexpr size_t kPackageGrowStep = 1024;

// Bodies above this are treated as a corrupt stream: no answer of the
// service comes near it, and a forged length must not drive an allocation.
inline constexpr uint64_t kMaxBodyLength = 16u * 1024u * 1024u;

}  // namespace VeskCloud
