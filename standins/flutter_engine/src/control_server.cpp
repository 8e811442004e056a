/*
 * Serves newline-separated commands over stream sockets. Listen opens the waker and the listener
 * before it starts the accept thread, and AcceptLoop gives each new socket a Serve thread, which
 * cuts the bytes into lines and sends the handler's answers back in order. Stop sets stopped_,
 * signals the waker that both loops wait on, and joins the accept thread before the connection
 * threads.
 */
#include "control_server.h"

namespace standin {

ControlServer::ControlServer(Handler handler) : handler_(std::move(handler)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Listen(const std::string& address, std::string* error) {
  ControlAddress wanted;
  if (!ParseControlAddress(address, &wanted, error) || !wake_.Open(error)) return false;
  listener_ = os::Listen(wanted, &bound_, error);
  if (!listener_.valid()) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ControlServer::AcceptLoop() {
  while (true) {
    const os::Readiness r = os::WaitReadable(listener_, &wake_, -1);
    if (r != os::Readiness::kReadable) return;
    os::Socket socket = os::Accept(listener_);
    if (!socket.valid()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Stop sets the flag under the same lock, so a socket accepted during stopping gets no thread
    // that Stop would miss.
    if (stopped_) return;
    // Finished connections are joined here so a long run keeps no dead threads.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // A list keeps its elements in place, so the thread's pointer to done stays valid while other
    // connections come and go.
    Connection& c = connections_.emplace_back();
    c.thread = std::thread(
        [this, s = std::move(socket), done = &c.done]() mutable { Serve(std::move(s), done); });
  }
}

void ControlServer::Serve(os::Socket socket, std::atomic<bool>* done) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open) {
    if (os::WaitReadable(socket, &wake_, -1) != os::Readiness::kReadable) break;
    const long n = socket.Read(chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (!socket.SendAll(handler_(line) + "\n")) {
        open = false;
        break;
      }
    }
    // Complete lines are already gone from the buffer, so this measures the unfinished one.
    if (buffer.size() > kMaxCommandLine) break;
  }
  socket.Close();
  done->store(true);
}

void ControlServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake_.Signal();
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connection can be added now.
  for (auto& c : connections_) c.thread.join();
  connections_.clear();
  // After a failed Listen there is no listener, and whatever file lies at that path is left alone.
  if (listener_.valid()) {
    listener_.Close();
    os::RemoveSocketFile(bound_);
  }
}

}  // namespace standin
