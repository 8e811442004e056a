// A tiny HTTP/1.1 listener on 127.0.0.1 for tests: records each request and
// answers with a fixed status, or holds the connection open without answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_services/testing/loopback_socket.h"

namespace deskhost::host_services::testing {

// A single thread handles one connection at a time, so a second client is not read until the first
// is answered or, with kHang, has gone away. The test's thread sees only finished records, copied
// under mu_.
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
    // The port is written before the thread starts and not changed later, so port() needs no lock.
    fd_ = net::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpListener() {
    stop_ = true;
    // The socket is closed only after the join, because the thread polls it until then.
    thread_.join();
    if (fd_ != net::kNoSocket) net::Close(fd_);
  }

  int port() const { return port_; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    // Counts all requests since the listener started, not since this call: to wait for a second
    // one, pass 2.
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }

 private:
  // Waits for `fd` to be readable, giving up when the listener stops.
  bool Readable(net::Socket fd) {
    while (!stop_) {
      if (net::WaitReadable(fd, kPollMs)) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(fd_)) {
      const net::Socket c = net::Accept(fd_);
      if (c == net::kNoSocket) continue;
      Handle(c);
      net::Close(c);
    }
  }

  void Handle(net::Socket c) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    char buf[4096];
    while (Readable(c)) {
      const long n = net::Receive(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      // The head is parsed once, when its blank line first shows up in the collected data; later
      // rounds only wait for the rest of the body.
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        Request r = ParseHead(data.substr(0, header_end));
        content_length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        pending_ = r;
      }
      // The 4 is the blank line's "\r\n\r\n": with a 50-byte head and a content length of 5, the
      // request is complete at 59 bytes.
      if (data.size() >= header_end + 4 + content_length) break;
    }
    // The loop also ends when the listener stops, possibly with header_end still npos, so nothing
    // is recorded then.
    if (stop_) return;
    pending_.body = data.substr(header_end + 4, content_length);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before any answer, so a test can wait for a request that will hang.
      requests_.push_back(pending_);
    }
    cv_.notify_all();
    if (mode_ == Mode::kHang) {
      // Reads and drops whatever else arrives, until the client closes or the listener stops; the
      // caller then closes the connection.
      while (Readable(c)) {
        if (net::Receive(c, buf, sizeof buf) <= 0) return;
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    net::SendAll(c, reply.data(), reply.size());
  }

  static Request ParseHead(const std::string& head) {
    Request r;
    size_t pos = head.find("\r\n");
    r.request_line = head.substr(0, pos);
    // The last header has no line end after it, so `end` becomes npos and finishes the loop. A
    // line without a colon is skipped.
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
        // A repeated header keeps its last value.
        r.headers[name] = line.substr(v);
      }
      pos = end;
    }
    return r;
  }

  const Mode mode_;
  const int status_;
  // How long one wait for data lasts before the stop flag is read again.
  static constexpr int kPollMs = 20;
  net::Socket fd_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Request pending_;  // listener thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace deskhost::host_services::testing
