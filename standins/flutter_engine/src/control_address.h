// Where the control channel listens, as LUMORA_ENGINE_CONTROL names it:
//   "tcp:127.0.0.1:PORT" or "tcp:localhost:PORT"  a loopback TCP port; 0 lets
//                                                  the system choose one
//   anything else                                  a Unix socket path (not
//                                                  on Windows)
// Only loopback addresses are accepted: the channel drives the application
// and must not be reachable from other machines.
// Threads: plain values, any thread.
#ifndef STANDIN_FLUTTER_ENGINE_CONTROL_ADDRESS_H_
#define STANDIN_FLUTTER_ENGINE_CONTROL_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::string_view kTcpPrefix = "tcp:";
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

struct ControlAddress {
  enum class Kind { kUnixPath, kTcpLoopback };
  Kind kind = Kind::kUnixPath;
  std::string path;   // kUnixPath
  uint16_t port = 0;  // kTcpLoopback; 0 before listening means "any"

  // The form ParseControlAddress reads back: the path, or
  // "tcp:127.0.0.1:PORT".
  std::string Text() const;
};

// False with `error` set for an empty text, a TCP address that is not
// loopback, or a port that is not a number from 0 to 65535.
bool ParseControlAddress(std::string_view text, ControlAddress* out, std::string* error);

}  // namespace standin

#endif
