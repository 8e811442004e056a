/*
 * Answers sign-in lookups over HTTP: a POST with an app key and a token gets XML that names the
 * server to connect to and the user's id. Run accepts one link at a time on the server's thread,
 * Serve collects the whole request, Answer turns it into pieces and Serve writes them out. The
 * fault switches are read for each request, so status, body and chunking can change while the
 * server runs. Listen and SetVmtpAddress must come before Start, since the thread reads what they
 * set without a lock.
 */
#include "tools/imserver/navi_http_server.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace imserver {

namespace os = VeskCloud::os;

namespace {

// Tested before each further read, so the collected text can pass this by at most one read of 4096
// bytes.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kReadTimeoutMs = 5000;
// Chunk size of chunked answers: small, so tags straddle chunk boundaries.
constexpr std::size_t kChunkSize = 7;
constexpr int kChunkGapMs = 2;

// Returns the value of the first header with this name, upper and lower case alike, or an empty
// string. The search starts at the first line break, so the request line is not taken for a
// header.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::size_t colon = head.find(':', pos);
    std::size_t eol = head.find("\r\n", pos);
    // A line without a colon of its own would otherwise borrow the colon of a later line.
    if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
    std::string key = head.substr(pos, colon - pos);
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    std::size_t v = colon + 1;
    while (v < head.size() && head[v] == ' ') ++v;
    return head.substr(v, (eol == std::string::npos ? head.size() : eol) - v);
  }
  return {};
}

// Walks the items between '&' signs and decodes the first that starts with name and '='. In
// "a=1&token=t%2B1" token gives "t+1". Splitting before decoding keeps an escaped %26 inside its
// value.
std::string FormValue(const std::string& body, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string item = body.substr(pos, amp - pos);
    if (item.rfind(name + "=", 0) == 0) return UrlDecode(item.substr(name.size() + 1));
    pos = amp + 1;
  }
  return {};
}

// The answer as written: one piece, or for a chunked answer the head and
// then every chunk as a piece of its own.
std::vector<std::string> Response(int status, const std::string& reason, const std::string& body,
                                  bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n";
  if (!chunked) {
    return {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  }
  std::vector<std::string> pieces{head + "Transfer-Encoding: chunked\r\n\r\n"};
  char size[24];
  for (std::size_t i = 0; i < body.size(); i += kChunkSize) {
    std::string piece = body.substr(i, kChunkSize);
    // The size line counts the piece alone, in hex, without the line break after it: a 20-byte
    // body gives 7, 7 and 6.
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    pieces.push_back(size + piece + "\r\n");
  }
  pieces.push_back("0\r\n\r\n");
  return pieces;
}

}  // namespace

std::string UrlDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits, or '%' stays as it is: "%41" gives "A", while "%4" and "%zz"
    // come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

HttpServer::HttpServer(const UserTable& users, FaultSwitches& faults)
    : users_(users), faults_(faults) {}

HttpServer::~HttpServer() {
  // The thread polls listener_, so it has to end before the socket is closed.
  Stop();
  os::CloseSocket(listener_);
}

int HttpServer::Listen(const std::string& ip, std::uint16_t port) {
  return os::Listen(ip, port, 64, &listener_, &port_);
}

void HttpServer::Start() {
  thread_.Start("imserver-http", [this] { Run(); });
}

void HttpServer::Stop() {
  stop_ = true;
  waker_.Signal();
  thread_.Join();
}

void HttpServer::Run() {
  while (!stop_) {
    std::vector<os::PollEntry> e(2);
    e[0].socket = listener_;
    e[0].want_read = true;
    e[1].socket = waker_.read_handle();
    e[1].want_read = true;
    int err = 0;
    // The waker entry is not looked at: it only ends the wait, and the loop condition then sees
    // stop_.
    if (os::WaitReady(e, 1000, &err) <= 0 || !e[0].readable) continue;
    os::SocketHandle c;
    if (os::Accept(listener_, &c) != 0) continue;
    Serve(c);
    os::CloseSocket(c);
  }
}

void HttpServer::Serve(os::SocketHandle c) {
  std::string req;
  char buf[4096];
  for (;;) {
    // The request is complete once the blank line and Content-Length bytes after it are there;
    // without that header the count is 0 and the head is enough.
    std::size_t he = req.find("\r\n\r\n");
    if (he != std::string::npos) {
      std::size_t want =
          std::strtoul(HeaderValue(req.substr(0, he), "Content-Length").c_str(), nullptr, 10);
      if (req.size() >= he + 4 + want) break;
    }
    if (req.size() > kMaxRequest) return;
    std::vector<os::PollEntry> e(1);
    e[0].socket = c;
    e[0].want_read = true;
    int err = 0;
    if (os::WaitReady(e, kReadTimeoutMs, &err) <= 0) return;
    long n = os::Recv(c, buf, sizeof(buf), &err);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  // Pieces leave in writes of their own, so a reader sees chunks apart.
  std::vector<std::string> answer = Answer(req);
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (i > 0) os::SleepMs(kChunkGapMs);
    if (os::SendAll(c, answer[i].data(), answer[i].size()) != 0) return;
  }
  os::ShutdownSend(c);
}

// Serve calls this only once the blank line is in req, so he is a valid position. Path, forced
// status and credentials are checked in this order, and the first failure decides the answer.
std::vector<std::string> HttpServer::Answer(const std::string& req) {
  std::size_t he = req.find("\r\n\r\n");
  std::string head = req.substr(0, he);
  std::string body = req.substr(he + 4);
  std::size_t sp1 = head.find(' ');
  std::size_t sp2 = head.find(' ', sp1 + 1);
  std::string method = head.substr(0, sp1);
  std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  // Counted before the checks, so requests that end in 404 count as well.
  faults_.Update([](Faults& counts) { ++counts.navi_requests; });
  Faults f = faults_.Get();
  // Only the end of the path matters: /a/navi.xml matches, /navi.xml?x=1 does not.
  if (method != "POST" || path.size() < 8 || path.compare(path.size() - 8, 8, "navi.xml") != 0) {
    return Response(404, "Not Found", "", false);
  }
  if (f.navi_status == 401 || f.navi_status == 403) {
    return Response(f.navi_status, f.navi_status == 401 ? "Unauthorized" : "Forbidden",
                    "<error><code>" + std::to_string(f.navi_code) + "</code></error>",
                    f.navi_chunked);
  }
  if (f.navi_status != 200) return Response(f.navi_status, "Error", "", false);
  std::string app_key = HeaderValue(head, "appId");
  std::string token = FormValue(body, "token");
  auto user = users_.user_by_token.find(token);
  if (app_key != users_.app_key || user == users_.user_by_token.end()) {
    return Response(403, "Forbidden", "<error><code>403</code></error>", false);
  }
  const std::string server =
      f.navi_server.empty() ? vmtp_host_ + ":" + std::to_string(vmtp_port_) : f.navi_server;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<navi>\n<code>200</code>\n<server>" + server +
      "</server>\n<userId>" + user->second + "</userId>\n<type>" + (f.alt_scramble ? "1" : "0") +
      "</type>\n<openMp>" + (f.open_mp ? "1" : "0") + "</openMp>\n<uploadServer>" + vmtp_host_ +
      ":" + std::to_string(port_) + "</uploadServer>\n<bs></bs>\n</navi>";
  return Response(200, "OK", xml, f.navi_chunked);
}

}  // namespace imserver
