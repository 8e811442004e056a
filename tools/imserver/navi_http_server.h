// The navigation side of the local IM service: answers POST .../navi.xml
// with the `navi` XML naming the service's own VMTP address. Serves one
// connection at a time on its own thread (owned by the HttpServer object).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "tools/imserver/imserver_state.h"

namespace imserver {

class HttpServer {
 public:
  HttpServer(const UserTable& users, FaultSwitches& faults);
  ~HttpServer();

  // Binds ip:port (0 picks one). Returns 0 or the error number.
  int Listen(const std::string& ip, std::uint16_t port);
  std::uint16_t port() const { return port_; }

  // The VMTP address the answers name; set before Start.
  void SetVmtpAddress(const std::string& host, std::uint16_t port) {
    vmtp_host_ = host;
    vmtp_port_ = port;
  }
  void Start();
  void Stop();

 private:
  void Run();
  void Serve(VeskCloud::os::SocketHandle c);
  std::vector<std::string> Answer(const std::string& request);

  const UserTable& users_;
  FaultSwitches& faults_;
  VeskCloud::os::SocketHandle listener_ = VeskCloud::os::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::string vmtp_host_;
  std::uint16_t vmtp_port_ = 0;
  std::atomic<bool> stop_{false};
  VeskCloud::os::Waker waker_;
  VeskCloud::os::Thread thread_;
};

// Decodes %XX escapes and '+' of a form value.
std::string UrlDecode(const std::string& text);

}  // namespace imserver
