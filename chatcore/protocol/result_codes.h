// The result codes every chatcore layer reports, and the DISCONNECT reasons.
// One table so a code means one thing wherever it is raised; the layers above
// the protocol (navigation, commands and sync) add theirs here too.
//
// Threads: constants only; any thread.
#pragma once

#include <cstdint>

namespace VeskCloud {
namespace rc {

inline constexpr int kOk = 0;
// A server status that still carries a valid acknowledgement time: the
// request took effect, the caller hears the status.
inline constexpr int kAcceptedWithNotice = 21502;

// Navigation.
inline constexpr int kNaviAlloc = 30000;
inline constexpr int kNaviSend = 30004;
inline constexpr int kNaviConnect = 30005;
inline constexpr int kNaviRecv = 30006;
inline constexpr int kNaviUnavailable = 30007;
inline constexpr int kNaviNoServer = 30008;
inline constexpr int kNaviDns = 30009;

// Connection and channel.
inline constexpr int kChannelUnavailable = 30001;  // "net unavailable" / no channel
inline constexpr int kNetworkUnavailable = 30002;  // pong lost while connecting
inline constexpr int kResponseTimeout = 30003;     // no acknowledgement in time
inline constexpr int kConnectFailed = 30010;       // TCP connect failed
inline constexpr int kSocketDisconnected = 30011;  // the link ended
inline constexpr int kPingSendFailed = 30012;
inline constexpr int kPongTimeout = 30013;      // pong lost while connected
inline constexpr int kSendFailed = 30014;       // a write failed
inline constexpr int kConnectPending = 30015;   // another connect waits
inline constexpr int kContentTooLarge = 30016;  // message content over the limit
inline constexpr int kEncodeFailed = 30017;     // request could not be built
inline constexpr int kSelectLoopFailed = 30018;
inline constexpr int kNetworkDown = 30019;  // OS: network down or unreachable

// CONNACK refusals: kConnackBase + status, except the named ones below.
inline constexpr int kConnackTimeout = 31000;
inline constexpr int kConnackBase = 31000;
inline constexpr int kVersionIncorrect = 31001;
inline constexpr int kIdReject = 31002;
inline constexpr int kServerUnavailable = 31003;
inline constexpr int kBadCredentials = 31004;  // also "no user id" and refused navigation
inline constexpr int kNotAuthorized = 31005;
inline constexpr int kRedirect = 31006;
inline constexpr int kPackageNameInvalid = 31007;
inline constexpr int kAppBlocked = 31008;
inline constexpr int kUserBlocked = 31009;
inline constexpr int kTokenExpired = 31020;
inline constexpr int kDeviceError = 31021;
inline constexpr int kLoginOtherDevice = 31023;

// Server DISCONNECT, by reason.
inline constexpr int kKickedOtherSession = 31010;  // reason 1
inline constexpr int kKickedByServer = 31011;      // reason 2

// Operating-system socket errors as reported codes.
inline constexpr int kConnectionReset = 32054;
inline constexpr int kConnectionRefused = 32061;

// Engine and commands.
inline constexpr int kNotInitialized = 33001;  // no schema / no engine client
inline constexpr int kStoreOpenFailed = 33002;
inline constexpr int kInvalidArgument = 33003;  // includes unsupported conversation types
inline constexpr int kNothingFound = 33007;     // a history answer's status 1

// True for the codes after which a request counts as done.
constexpr bool IsSuccess(int code) { return code == kOk || code == kAcceptedWithNotice; }

}  // namespace rc

// DISCONNECT reasons: 1 and 2 come from the server, 3 and 4 are ours.
enum class DisconnectReason : uint16_t {
  kOtherSession = 1,
  kServerKick = 2,
  kInternal = 3,  // replacing or tearing down a channel; reported to nobody
  kByUser = 4,
};

constexpr int ToWire(DisconnectReason r) { return static_cast<int>(r); }

}  // namespace VeskCloud
