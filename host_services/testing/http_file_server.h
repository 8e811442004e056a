// A small HTTP/1.1 server on 127.0.0.1 for tests that need real content:
// serves fixed bodies by path (each connection on a thread of its own, one
// request per connection) and records every request's path and headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deskhost::host_services::testing {

// The acceptor thread starts one worker per connection, and the workers share the files and the
// request records with the test's own thread under mu_. Setting stop_ is what ends the threads:
// their waits for data last 20 ms at a time and read the flag in between.
class HttpFileServer {
 public:
  struct Request {
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  HttpFileServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 32);
    // The address was bound with port 0, which lets the system choose a free port; getsockname
    // tells which one, for Url.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, when the members declared after acceptor_, such as mu_ and workers_,
    // already exist for the thread to use.
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HttpFileServer() {
    stop_ = true;
    // The acceptor goes first: once it has ended, no new worker can be added behind the swap
    // below.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      // The threads are taken out under the lock but joined without it, since a worker still in
      // Serve may need mu_ to finish.
      std::lock_guard<std::mutex> g(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    ::close(fd_);
  }

  // Serves `body` with `content_type` at `path`. Before requests arrive.
  void Add(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard<std::mutex> g(mu_);
    // A second Add for the same path replaces the first.
    files_[path] = {std::move(body), std::move(content_type)};
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // Waits until a request for `path` arrived; its record.
  bool WaitForPath(const std::string& path, Request* out,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(mu_);
    // The records are searched before the first wait, so a request that came earlier counts too.
    // The oldest match is copied to `out`, which may be null; false means the limit passed.
    return cv_.wait_for(g, limit, [&] {
      for (const Request& r : requests_) {
        if (r.path == path) {
          if (out != nullptr) *out = r;
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct File {
    std::string body, type;
  };

  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A hang-up or socket error also counts as readable, and the accept or recv that follows
      // reports it. A timeout or an interrupted poll goes round again.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Accept() {
    while (Readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      // Finished workers stay in the list until the destructor joins them.
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }

  void Serve(int c) {
    std::string data;
    char buf[4096];
    // The head may come in several pieces, so all data so far is searched for the blank line. A
    // request body is not waited for.
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(c)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request r = Parse(data.substr(0, data.find("\r\n\r\n")));
    File file;
    bool found = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Unknown paths are recorded too. The file is copied out so that the slow sending below runs
      // without the lock.
      requests_.push_back(r);
      auto it = files_.find(r.path);
      if (it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
    // Waiters wake before the reply is sent, so a recorded request may still be unanswered.
    cv_.notify_all();
    std::string head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    head += "Content-Type: " + (found ? file.type : std::string("text/plain")) + "\r\n";
    head += "Content-Length: " + std::to_string(file.body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(c, head);
    SendAll(c, file.body);
  }

  void SendAll(int c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size() && !stop_) {
      // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
      // test process. One send may take only part of the bytes.
      ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  static Request Parse(const std::string& head) {
    Request r;
    size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    // For "GET /a.txt?x=1 HTTP/1.1" the spaces are at 3 and 14, so 10 characters are taken,
    // "/a.txt?x=1", and the next line cuts them to "/a.txt".
    if (sp1 != std::string::npos) r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.path.substr(0, r.path.find('?'));
    while (eol != std::string::npos) {
      const size_t start = eol + 2;
      eol = head.find("\r\n", start);
      // The head comes without its closing blank line, so the last header has no line end: eol is
      // then npos, the rest is taken and the loop ends.
      const std::string h = head.substr(start, eol == std::string::npos ? eol : eol - start);
      const size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      r.headers[name] = h.substr(v);
    }
    return r;
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the threads read it without holding mu_.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards files_, requests_ and workers_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, File> files_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace deskhost::host_services::testing
