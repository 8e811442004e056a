// A tiny HTTP/1.1 listener on 127.0.0.1 for tests: records each request and
// answers with a fixed status, or holds the connection open without answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deskhost::host_services::testing {

class HttpListener {
 public:
  enum class Mode { kAnswer, kHang };

  struct Request {
    std::string request_line;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  explicit HttpListener(Mode mode = Mode::kAnswer, int status = 200)
      : mode_(mode), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }

 private:
  // Waits for `fd` to be readable, giving up when the listener stops.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    char buf[4096];
    while (Readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        Request r = ParseHead(data.substr(0, header_end));
        content_length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        pending_ = r;
      }
      if (data.size() >= header_end + 4 + content_length) break;
    }
    if (stop_) return;
    pending_.body = data.substr(header_end + 4, content_length);
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(pending_);
    }
    cv_.notify_all();
    if (mode_ == Mode::kHang) {
      while (Readable(c)) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  static Request ParseHead(const std::string& head) {
    Request r;
    size_t pos = head.find("\r\n");
    r.request_line = head.substr(0, pos);
    while (pos != std::string::npos && pos < head.size()) {
      const size_t start = pos + 2;
      const size_t end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers[name] = line.substr(v);
      }
      pos = end;
    }
    return r;
  }

  const Mode mode_;
  const int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Request pending_;  // listener thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace deskhost::host_services::testing
