// The control socket: a Unix stream socket speaking JSON lines. Each line
// received is one command; the handler's answer goes back as one line.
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

namespace standin {

// A command line longer than this closes the connection.
inline constexpr size_t kMaxCommandLine = 16 * 1024 * 1024;

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view line)>;
  explicit ControlServer(Handler handler);
  ~ControlServer();

  // Binds `path` (a stale socket file there is replaced) and starts
  // accepting. False with `error` set when the socket cannot be made.
  bool Listen(const std::string& path, std::string* error);
  // Closes the socket, ends every connection, joins, removes the file.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, std::atomic<bool>* done);

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose read end is readable once stopping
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
