// The control channel: a stream socket speaking JSON lines, on a Unix
// socket or a loopback TCP port (control_address.h). Each line received is
// one command; the handler's answer goes back as one line.
// Threads: one accept thread and one thread per connection, all owned here
// and joined by Stop. The handler runs on the connection's thread and may
// block (commands that wait).
#ifndef STANDIN_FLUTTER_ENGINE_CONTROL_SERVER_H_
#define STANDIN_FLUTTER_ENGINE_CONTROL_SERVER_H_

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "control_address.h"
#include "socket.h"

namespace standin {

// A command line longer than this closes the connection.
inline constexpr size_t kMaxCommandLine = 16 * 1024 * 1024;

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view line)>;
  explicit ControlServer(Handler handler);
  ~ControlServer();

  // Listens on `address` (a stale socket file there is replaced) and starts
  // accepting. False with `error` set when the address is malformed or
  // cannot be listened on. Call once, before Stop.
  bool Listen(const std::string& address, std::string* error);
  // The address listened on, with the chosen port for TCP port 0.
  const ControlAddress& bound() const { return bound_; }
  // Closes the socket, ends every connection, joins, removes the file.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(os::Socket socket, std::atomic<bool>* done);

  Handler handler_;
  ControlAddress bound_;
  os::Socket listener_;
  os::Waker wake_;  // signalled once stopping
  std::thread accept_thread_;
  std::mutex mu_;
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections_;  // GUARDED_BY(mu_)
  bool stopped_ = false;               // GUARDED_BY(mu_)
};

}  // namespace standin

#endif
