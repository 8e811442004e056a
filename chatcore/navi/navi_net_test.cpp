// Navigation against a scripted HTTP(S) server on loopback.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/navi/navi_cache.h"
#include "chatcore/navi/navi_client.h"
#include "chatcore/navi/navi_http.h"
#include "chatcore/navi/navi_log.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {
namespace {

// One scripted answer: sent in the given pieces, each flushed on its own.
struct Reply {
  // With no pieces nothing is sent, and the connection is closed at once unless hold_open is set.
  std::vector<std::string> pieces;
  // Waited after each piece, the last one included.
  int piece_delay_ms = 0;
  bool hold_open = false;  // keep the connection until the server stops
};

std::string Http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Serves one connection at a time on its own thread (owned by the test);
// records every request as received.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
  // body, when the members it uses are already built. tls is borrowed and must outlive the server.
  explicit ScriptedServer(std::uint16_t port = 0, SSL_CTX* tls = nullptr) : tls_(tls) {
    ok_ = os::Listen("127.0.0.1", port, 16, &listener_, &port_) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    // The flag is set before the signal, so the thread finds it when it wakes. The listener is
    // closed after the join, because Run still polls it until then.
    stop_ = true;
    waker_.Signal();
    if (thread_.joinable()) thread_.join();
    os::CloseSocket(listener_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Queue the reply before the client connects: a request that finds the queue empty is answered
  // with 404.
  void Push(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    replies_.push_back(std::move(r));
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      std::vector<os::PollEntry> e(2);
      e[0].socket = listener_;
      e[0].want_read = true;
      e[1].socket = waker_.read_handle();
      e[1].want_read = true;
      int err;
      // A wake-up without a waiting client goes back to the stop_ test. The 1000 ms limit bounds
      // the wait even without a signal.
      if (os::WaitReady(e, 1000, &err) <= 0 || !e[0].readable) continue;
      os::SocketHandle c;
      if (os::Accept(listener_, &c) != 0) continue;
      // Run owns the client socket and closes it after Serve, whichever way Serve returns.
      Serve(c);
      os::CloseSocket(c);
    }
  }

  void Serve(os::SocketHandle c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      // A failed handshake is recorded as a marker and takes no reply from the queue, so a
      // scripted answer stays there for the next connection.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back("<tls handshake failed>");
        return;
      }
    }
    std::string req;
    char buf[4096];
    for (;;) {
      std::size_t he = req.find("\r\n\r\n");
      if (he != std::string::npos) {
        std::size_t cl = req.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". With the blank line found at 200 and a length of
        // 35, the request is complete at 200 + 4 + 35 = 239 bytes.
        std::size_t want = cl == std::string::npos ? 0 : std::atoi(req.c_str() + cl + 16);
        if (req.size() >= he + 4 + want) break;
      }
      int err = 0;
      long n = ssl ? SSL_read(ssl, buf, sizeof(buf)) : os::Recv(c, buf, sizeof(buf), &err);
      // A peer that closes early or a read error ends the loop; whatever arrived is recorded all
      // the same.
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer goes out, so a test whose Get has returned an answer finds the
      // request in requests().
      requests_.push_back(req);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      } else {
        // A request nobody scripted gets a quick failure instead of leaving the client to wait for
        // its time limit.
        reply.pieces = {Http("404 Not Found", "")};
      }
    }
    for (const auto& p : reply.pieces) {
      const bool failed = ssl ? SSL_write(ssl, p.data(), static_cast<int>(p.size())) <= 0
                              : os::SendAll(c, p.data(), p.size()) != 0;
      // A client that gave up ends a long trickle, and so does the test.
      if (failed || stop_) break;
      WaitForStop(reply.piece_delay_ms);
    }
    // One minute outlasts the client's 20-second deadline, so the client has to end the exchange.
    // The destructor's signal cuts the wait short.
    if (reply.hold_open) WaitForStop(60000);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  // Sleeps `ms`, or less when the server is told to stop.
  void WaitForStop(int ms) {
    if (ms <= 0) return;
    // Polling the waker instead of sleeping lets the destructor join without sitting out a long
    // delay.
    std::vector<os::PollEntry> e(1);
    e[0].socket = waker_.read_handle();
    e[0].want_read = true;
    int err;
    os::WaitReady(e, ms, &err);
  }

  // Null for plain HTTP. Not freed here: the test that made it frees it.
  SSL_CTX* tls_;
  bool ok_ = false;
  os::SocketHandle listener_ = os::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  os::Waker waker_;
  std::thread thread_;
  // Guards replies_ and requests_, which the test thread and the server thread share.
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
};

// Holds '+', '/' and '=', which must be percent-encoded in a form body, so a token sent or logged
// in either form can be told apart.
const char kToken[] = "tok+en/Secret=1";
// The system's own number for a refused connect, as the log line shows it.
#ifdef _WIN32
constexpr int kRefusedErrno = os::kWsaConnRefused;
#else
// ECONNREFUSED differs between systems, so the expected log line is built from this constant and
// not from a fixed number.
constexpr int kRefusedErrno = ECONNREFUSED;
#endif
// Gives two servers, the <server> entry first and the <bs> entry second, and a type of 1 that sets
// type_flag.
const char kAnswer[] =
    "<navi><server>127.0.0.9:7001</server><bs>127.0.0.9:7002</bs>"
    "<userId>alice</userId><type>1</type></navi>";

// Gives each test its own data folder and collects the navigation log lines, so a test can check
// codes, files and log together.
class NaviNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.valid());
    dir_ = folder_.path();
    // The observer holds a pointer to this fixture, so TearDown must remove it before the fixture
    // is destroyed.
    SetNaviLogObserver([this](NaviLogLevel, const std::string& line) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    SetNaviLogObserver(nullptr);
    // The CA path is one value for the process; left set, it would change how later tests verify
    // certificates.
    SetNaviCaFileForTesting("");
  }
  // Searches the lines gathered since SetUp, so a hit shows that a line was written but not by
  // which navigation.
  bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> l(log_mu_);
    for (const auto& line : log_)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  // Every file under the data folder, concatenated.
  std::string AllFiles() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::string text;
      os::ReadWholeFile(entry.path().string(), &text);
      all += text;
    }
    return all;
  }
  void WriteNavCache(std::int64_t stamp, const std::string& body) {
    // Uses the same app key and token as the tests' Get calls, so that only the stamp and body
    // decide how the entry is treated. A failed ASSERT here leaves this helper, not the calling
    // test.
    ASSERT_TRUE(WriteNaviCache(dir_, "k1", kToken, stamp, body));
  }

  testing::TempFolder folder_{"navi_net"};
  std::string dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(NaviNet, FetchSendsTheExactRequestAndWritesBothCaches) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  server.Push({{Http("200 OK", kAnswer)}});
  CNavigation nav;
  nav.SetServer("localhost:" + std::to_string(server.port()));
  ASSERT_EQ(nav.Get("k1", kToken, dir_, false), 0);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 35 bytes in all, the value expected in Content-Length: 6 for "token=", 21 for the encoded
  // token and 8 for "&v=2.9.4".
  const std::string body = "token=tok%2Ben%2FSecret%3D1&v=2.9.4";
  // Comparing the whole text fixes the order of the headers and fails on any header curl adds by
  // itself.
  EXPECT_EQ(reqs[0], "POST /navi.xml HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                         "\r\nConnection: close\r\nAccept: text/html, text/xml, */*;\r\n"
                         "User-Agent: VeskCloud\r\nContent-Length: " +
                         std::to_string(body.size()) +
                         "\r\nContent-type: application/x-www-form-urlencoded\r\n"
                         "appId: k1\r\n\r\n" +
                         body);

  // record() returns a copy; binding it to a const reference keeps that copy alive to the end of
  // the test.
  const NaviRecord& r = nav.record();
  EXPECT_EQ(r.servers, (std::vector<ServerAddress>{{"127.0.0.9", 7001}, {"127.0.0.9", 7002}}));
  EXPECT_EQ(r.user_id, "alice");
  EXPECT_TRUE(r.type_flag);
  EXPECT_EQ(r.http_status, 200);
  EXPECT_EQ(r.response_body, kAnswer);

  std::string dns;
  ASSERT_EQ(os::ReadWholeFile(dir_ + "/localhost", &dns), 0);
  EXPECT_NE(dns.find("\n127.0.0.1\n"), std::string::npos) << dns;
  std::string cache;
  ASSERT_EQ(os::ReadWholeFile(dir_ + "/navcache", &cache), 0);
  // rfind with position 0 looks at the start only, so this tests a prefix: the app key, then the
  // token's digest in place of the token.
  EXPECT_EQ(cache.rfind("k1\n" + NaviTokenDigest(kToken) + "\n", 0), 0u) << cache;
  // sizeof(kAnswer) counts the closing zero byte; the + 1 takes it off again, which leaves exactly
  // the body at the end of the file.
  EXPECT_EQ(cache.substr(cache.size() - sizeof(kAnswer) + 1), kAnswer);

  // The token is in no file and no log line, encoded or not.
  for (const std::string& secret : {std::string(kToken), std::string("tok%2Ben%2FSecret")}) {
    EXPECT_EQ(AllFiles().find(secret), std::string::npos);
    EXPECT_FALSE(Logged(secret)) << secret;
  }
  EXPECT_TRUE(Logged("domain:localhost,uri:/navi.xml"));
  EXPECT_TRUE(Logged("Domain to IP:127.0.0.1"));

  // A second call is served from the fresh cache without traffic.
  CNavigation again;
  // A new object has no server in memory, so the two servers it reports below must come from the
  // file. Nothing is queued for it: a request would raise the count to 2.
  again.SetServer("localhost:" + std::to_string(server.port()));
  ASSERT_EQ(again.Get("k1", kToken, dir_, false), 0);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(again.record().servers.size(), 2u);
  EXPECT_TRUE(Logged("cache navi:<navi>"));
}

TEST_F(NaviNet, RequestHeaderBlockStaysExactForEveryBodySize) {
  // HTTP clients like to add headers of their own to larger bodies; the
  // navigation server gets the fixed block whatever the token's length.
  for (std::size_t token_len : {std::size_t{1}, std::size_t{1100}, std::size_t{1100000}}) {
    // The three lengths give bodies of 14, 1114 and 1100014 bytes. The larger two lie above 1 KiB
    // and 1 MiB, sizes from which libcurl may add an "Expect" header.
    SCOPED_TRACE(token_len);
    ScriptedServer server;
    ASSERT_TRUE(server.ok());
    server.Push({{Http("200 OK", kAnswer)}});
    CNavigation nav;
    nav.SetServer("127.0.0.1:" + std::to_string(server.port()));
    // The letter 'a' needs no encoding, so the expected body can hold the token as it is.
    const std::string token(token_len, 'a');
    ASSERT_EQ(nav.Get("k1", token, dir_, true), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = "token=" + token + "&v=2.9.4";
    EXPECT_EQ(reqs[0],
              "POST /navi.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\nAccept: text/html, text/xml, */*;\r\n"
                  "User-Agent: VeskCloud\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nContent-type: application/x-www-form-urlencoded\r\n"
                  "appId: k1\r\n\r\n" +
                  body);
  }
}

TEST_F(NaviNet, UrlWithoutPortUsesPort80AndSaysSoInTheHostHeader) {
  ScriptedServer server(80);
  // Port 80 may be taken or need extra rights, so the test is skipped instead of failing there.
  if (!server.ok()) GTEST_SKIP() << "port 80 not available here";
  server.Push({{Http("200 OK", kAnswer)}});
  CNavigation nav;
  nav.SetServer("http://127.0.0.1/navi.xml");
  ASSERT_EQ(nav.Get("k1", kToken, dir_, true), 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The port is written out even though 80 is the default for http.
  EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:80\r\n"), std::string::npos) << reqs[0];
  // A numeric host gets no address cache file.
  EXPECT_FALSE(os::PathExists(dir_ + "/127.0.0.1"));
}

TEST_F(NaviNet, CacheFreshAt7200sStaleAt7201sAndStaleIsTheFallback) {
  // A fixed clock makes the age exact to the second, however slowly the test runs.
  const std::int64_t now = 1'800'000'000;
  const std::string cached = "<navi><server>10.9.9.9:9000</server></navi>";
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = "127.0.0.1:" + std::to_string(server.port());

  WriteNavCache(now - 7200, cached);
  CNavigation fresh;
  fresh.SetClockForTesting([&] { return now; });
  fresh.SetServer(url);
  ASSERT_EQ(fresh.Get("k1", kToken, dir_, false), 0);
  // No request at an age of exactly 7200 s: the limit itself still counts as fresh.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(fresh.record().servers, (std::vector<ServerAddress>{{"10.9.9.9", 9000}}));

  // Stale: fetched again; the fetch fails (500), the stale answer stands.
  WriteNavCache(now - 7201, cached);
  server.Push({{Http("500 Internal Server Error", "")}});
  CNavigation stale;
  stale.SetClockForTesting([&] { return now; });
  stale.SetServer(url);
  // The result is 0 although the server answered 500: the stale entry was parsed first and its
  // server is put back after the failed fetch. The error shows only in the log.
  ASSERT_EQ(stale.Get("k1", kToken, dir_, false), 0);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(stale.record().current_host, "10.9.9.9");
  EXPECT_EQ(stale.record().servers, (std::vector<ServerAddress>{{"10.9.9.9", 9000}}));
  EXPECT_TRUE(Logged("failed to get nav:30007"));

  // Stale and the fetch succeeds: the new answer replaces it.
  server.Push({{Http("200 OK", kAnswer)}});
  // The cache file is still the stale one here, because a failed fetch writes nothing.
  CNavigation renewed;
  renewed.SetClockForTesting([&] { return now; });
  renewed.SetServer(url);
  ASSERT_EQ(renewed.Get("k1", kToken, dir_, false), 0);
  EXPECT_EQ(renewed.record().servers.front(), (ServerAddress{"127.0.0.9", 7001}));

  // A cache of another token (or one holding the plain token) is ignored.
  ASSERT_TRUE(os::WriteWholeFile(dir_ + "/navcache", std::string("k1\n") + kToken + "\n" +
                                                         std::to_string(now) + "\n" + cached) == 0);
  CNavigation plain;
  plain.SetClockForTesting([&] { return now; });
  plain.SetServer("127.0.0.1:1");  // nothing listens: no fallback either
  // With the entry ignored, no server is remembered and the connect error reaches the caller
  // instead of 0.
  EXPECT_EQ(plain.Get("k1", kToken, dir_, false), rc::kNaviConnect);
  EXPECT_TRUE(plain.record().servers.empty());
}

TEST_F(NaviNet, ErrorCodes) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  // The "500" case names a server in its body to show that the status decides. "200 without
  // server" shows that <bs> entries alone are not enough. The last two cases differ in whether
  // status and code form a refusal pair.
  struct Case {
    const char* name;
    Reply reply;
    int want;
    const char* log;
  } cases[] = {
      {"500",
       {{Http("500 Oops", "<navi><server>a:1</server></navi>")}},
       rc::kNaviUnavailable,
       "navi unavailable"},
      {"200 without server",
       {{Http("200 OK", "<navi><bs>a:1,b:2</bs></navi>")}},
       rc::kNaviNoServer,
       "navi unavailable"},
      {"not http",
       {{"garbage\r\n\r\n"}},
       rc::kNaviUnavailable,
       "Parse error: response formats incorrect"},
      {"401 with 401",
       {{Http("401 Unauthorized", "<code>401</code>")}},
       rc::kNaviUnavailable,
       "navi unavailable"},
      {"403 with 401, no cached address",
       {{Http("403 Forbidden", "<code>401</code>")}},
       rc::kBadCredentials,
       "failed to get nav:31004"},
  };
  for (auto& c : cases) {
    server.Push(c.reply);
    // A new object for each case: a server remembered from an earlier success would turn the
    // expected error into 0.
    CNavigation nav;
    nav.SetServer(url);
    EXPECT_EQ(nav.Get("k1", kToken, dir_, true), c.want) << c.name;
    EXPECT_TRUE(Logged(c.log)) << c.name;
  }
  CNavigation nav;
  nav.SetServer(url);
  // Empty arguments are refused before the network is touched, so these calls need no scripted
  // reply.
  EXPECT_EQ(nav.Get("", kToken, dir_, true), rc::kBadCredentials);
  EXPECT_TRUE(Logged("AppId or Token invalid"));
  EXPECT_EQ(nav.Get("k1", "", dir_, true), rc::kBadCredentials);
  // Starts with "http" and ends in "navi.xml", so SetServer takes it as a full URL; it has no path
  // after the host, and splitting it fails.
  nav.SetServer("http://host-only.navi.xml");
  EXPECT_EQ(nav.Get("k1", kToken, dir_, true), rc::kBadCredentials);
  EXPECT_TRUE(Logged("domain or uri empty"));
  // The ".invalid" ending is reserved for names that do not exist, so the lookup must fail.
  nav.SetServer("no-such-host.invalid");
  EXPECT_EQ(nav.Get("k1", kToken, dir_, true), rc::kNaviDns);
  EXPECT_TRUE(Logged("DNS error:"));
  // Nothing is expected to listen on port 1, so the system refuses the connection at once.
  nav.SetServer("127.0.0.1:1");
  EXPECT_EQ(nav.Get("k1", kToken, dir_, true), rc::kNaviConnect);
  EXPECT_TRUE(Logged("connect failed, nRet:-1, errno:" + std::to_string(kRefusedErrno)));
}

// The sizes are hexadecimal: 4 covers "<nav", 1d (29) covers "i>" up to "</server", and 8 covers
// "></navi>". The opening tag is thus split by a chunk line, which the parser has to remove before
// it can find it.
TEST_F(NaviNet, ChunkedAnswerSplittingTheTagIsReassembled) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  // Each piece goes out on its own, so the client reads the tag in parts.
  server.Push({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\n<nav\r\n",
                "1d\r\ni><server>127.0.0.7:9</server\r\n", "8\r\n></navi>\r\n", "0\r\n\r\n"},
               20});
  CNavigation nav;
  nav.SetServer("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(nav.Get("k1", kToken, dir_, true), 0);
  EXPECT_EQ(nav.record().servers, (std::vector<ServerAddress>{{"127.0.0.7", 9}}));
  // The stored body is the joined text without the chunk sizes.
  EXPECT_EQ(nav.record().response_body, "<navi><server>127.0.0.7:9</server></navi>");
}

// On "</navi>" the data callback refuses further input, which curl reports as an error;
// RunNaviExchange turns it into code 0 because the end tag was seen.
TEST_F(NaviNet, ReadingStopsAtTheEndTagEvenIfThePeerStaysOpen) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  // No length and no close: a reader waiting for the end would give up on
  // the idle limit with 30006 instead.
  server.Push({{"HTTP/1.1 200 OK\r\n\r\n<navi><server>127.0.0.7:9</server></navi>"}, 0, true});
  CNavigation nav;
  nav.SetServer("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(nav.Get("k1", kToken, dir_, true), 0);
  EXPECT_EQ(nav.record().servers.size(), 1u);
}

TEST_F(NaviNet, RefusalOnCachedAddressRetriesOncePerProcess) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = "localhost:" + std::to_string(server.port());
  const std::string dns_file = dir_ + "/localhost";
  // Status 401 with code 403 in the body is one of the two pairs that count as a refusal.
  const Reply refusal{{Http("401 Unauthorized", "<error><code>403</code></error>")}};
  CNavigation nav;  // one process: one retry flag
  nav.SetServer(url);

  // Puts the address in the cache first, since a refusal is retried only when the address came
  // from there. The stamp uses the clock that nav uses by default.
  ASSERT_TRUE(WriteDnsCache(dir_, "localhost", os::UtcAsLocalSeconds(), "127.0.0.1"));
  server.Push(refusal);
  // The second refusal answers the retry on the newly resolved address.
  server.Push(refusal);
  EXPECT_EQ(nav.Get("k1", kToken, dir_, true), rc::kBadCredentials);
  EXPECT_EQ(server.requests().size(), 2u);  // the retry resolved afresh
  // The retry deleted the file, and it stays away because only a successful fetch writes it again.
  EXPECT_FALSE(os::PathExists(dns_file));
  // The record is put back after a failure too, so the code of the last refusal can be read.
  EXPECT_EQ(nav.record().refusal_code, 403);

  ASSERT_TRUE(WriteDnsCache(dir_, "localhost", os::UtcAsLocalSeconds(), "127.0.0.1"));
  server.Push(refusal);
  EXPECT_EQ(nav.Get("k1", kToken, dir_, true), rc::kBadCredentials);
  // One more request, not two: the flag was used in the first round and stays set, so this refusal
  // is final and the address file is kept.
  EXPECT_EQ(server.requests().size(), 3u);  // retry used up
  EXPECT_TRUE(os::PathExists(dns_file));
}

TEST_F(NaviNet, UnreachableCachedAddressIsResolvedAgain) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  server.Push({{Http("200 OK", kAnswer)}});
  // 127.0.0.2 is loopback too, but nothing listens there on this port.
  ASSERT_TRUE(WriteDnsCache(dir_, "localhost", os::UtcAsLocalSeconds(), "127.0.0.2"));
  CNavigation nav;
  nav.SetServer("localhost:" + std::to_string(server.port()));
  ASSERT_EQ(nav.Get("k1", kToken, dir_, true), 0);
  std::string dns;
  ASSERT_EQ(os::ReadWholeFile(dir_ + "/localhost", &dns), 0);
  // The successful fetch has replaced the unreachable address in the file.
  EXPECT_NE(dns.find("\n127.0.0.1\n"), std::string::npos);
}

// --- Servers that misbehave ----------------------------------------------

// Threads and descriptors of this process (Linux; elsewhere nothing is
// counted and both read 0).
struct ProcessCounts {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  // Compares both counts, so one EXPECT_EQ notices a leftover thread as well as a leftover
  // descriptor.
  bool operator==(const ProcessCounts&) const = default;
};

ProcessCounts CountProcess() {
  ProcessCounts c;
#ifdef __linux__
  using It = std::filesystem::directory_iterator;
  // The kernel lists one entry per thread in this folder, so the number of entries is the number
  // of threads.
  c.threads = static_cast<std::size_t>(std::distance(It("/proc/self/task"), It()));
  // Reading the folder takes a descriptor of its own, which is counted too. It adds the same one
  // to each count, so comparisons hold.
  c.descriptors = static_cast<std::size_t>(std::distance(It("/proc/self/fd"), It()));
#endif
  return c;
}

// Lets a failed EXPECT_EQ print the counts in words.
std::ostream& operator<<(std::ostream& os, const ProcessCounts& c) {
  return os << c.threads << " threads, " << c.descriptors << " descriptors";
}

// `text` one byte per piece.
std::vector<std::string> Bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  // The arguments mean one copy of ch, which makes a string of length 1 even for a zero byte.
  for (char ch : text) pieces.emplace_back(1, ch);
  return pieces;
}

// A given seed yields the same bytes on every run, so a failure can be repeated. The unsigned
// arithmetic wraps around on overflow, as the language defines.
std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after a few steps.
    ch = static_cast<char>(seed >> 16);
  }
  return s;
}

// For tests that measure time. The time scale belongs to the whole process, so TearDown sets it
// back to 1.0 even when a test stops at a failed ASSERT.
class NaviDeadline : public NaviNet {
 protected:
  void TearDown() override {
    SetConnectionTimeScaleForTest(1.0);
    NaviNet::TearDown();
  }
  // Navigates once against `server` and returns the code and the time taken.
  std::pair<int, std::chrono::milliseconds> Navigate(const ScriptedServer& server) {
    // A new object has no remembered server, so the exchange's own error code comes back.
    CNavigation nav;
    nav.SetServer("127.0.0.1:" + std::to_string(server.port()));
    // The steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const int code = nav.Get("k1", kToken, dir_, true);
    return {code, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
  }
};

TEST_F(NaviDeadline, TrickleSilenceAndGarbageEndWithinTheDeadlineLeavingNothingBehind) {
  // Servers that stall are cut off by a deadline shortened to a twentieth;
  // garbage must end the exchange by itself, well before the full deadline.
  constexpr double kShortened = 0.05;
  // One byte per shortened second: a whole valid answer takes far longer
  // than the deadline, yet never stays idle long enough for the idle limit.
  const int byte_gap_ms = static_cast<int>(1000 * kShortened);
  // Without a Content-Length the body runs until the peer closes, so noise sent after this head
  // has no stated end.
  const std::string endless_200 = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    int want;
    const char* log;
    // Cases that should end by themselves keep the full 20-second deadline, so that the deadline
    // is not what stops them.
    double time_scale = 1.0;
  } cases[] = {
      {"trickles a valid answer",
       {Bytewise(Http("200 OK", kAnswer)), byte_gap_ms},
       rc::kNaviRecv,
       "recv fail:,",
       kShortened},
      {"trickles its headers",
       {Bytewise("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Pad: " + std::string(200, 'p')),
        byte_gap_ms},
       rc::kNaviRecv,
       "recv fail:,",
       kShortened},
      {"accepts and falls silent", {{}, 0, true}, rc::kNaviRecv, "recv fail:,", kShortened},
      {"falls silent after the status line",
       {{"HTTP/1.1 200 OK\r\n"}, 0, true},
       rc::kNaviRecv,
       "recv fail:,",
       kShortened},
      {"binary noise, then close", {{Noise(5000, 1)}}, rc::kNaviUnavailable, "navi unavailable"},
      {"binary noise that never ends",
       {std::vector<std::string>(40, Noise(64 * 1024, 2)), 0, true},
       rc::kNaviUnavailable,
       "navi unavailable"},
      {"a 200 whose body is noise that never ends",
       {[&] {
          // 40 pieces of 64 KiB make 2.5 MiB, ten times the 256 KiB the client accepts, so the
          // size limit ends the reading. What was read is still parsed: status 200 without a
          // server gives kNaviNoServer.
          std::vector<std::string> p(40, Noise(64 * 1024, 3));
          p.insert(p.begin(), endless_200);
          return p;
        }(),
        0, true},
       rc::kNaviNoServer,
       "navi unavailable"},
      {"an unknown status with noise",
       {{"HTTP/1.1 799 ?\r\n\r\n" + Noise(3000, 4)}},
       rc::kNaviUnavailable,
       "navi unavailable"},
      {"a navi document without a usable server",
       {{Http("200 OK", "<navi><server></server>" + Noise(100, 5) + "</navi>")}},
       rc::kNaviNoServer,
       "navi unavailable"},
  };

  // Process-wide one-time set-up of the HTTP layer is not a leak: warm it.
  {
    // One full navigation runs the lazy set-up before the first count; otherwise its threads or
    // descriptors could look like something a case left behind.
    ScriptedServer warm;
    ASSERT_TRUE(warm.ok());
    warm.Push({{Http("200 OK", kAnswer)}});
    ASSERT_EQ(Navigate(warm).first, 0);
  }
  const ProcessCounts before = CountProcess();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Must come before ScaledMs and Navigate, as both the expected and the real deadline depend
      // on it. 20000 ms at 0.05 is 1000 ms.
      SetConnectionTimeScaleForTest(c.time_scale);
      const auto deadline = std::chrono::milliseconds(ScaledMs(kNaviExchangeDeadlineMs));
      // Lives in the inner block, so that its thread and sockets are gone before the processes'
      // counts are compared below.
      ScriptedServer server;
      ASSERT_TRUE(server.ok());
      server.Push(c.reply);
      const auto [code, took] = Navigate(server);
      EXPECT_EQ(code, c.want);
      EXPECT_TRUE(Logged(c.log));
      EXPECT_TRUE(Logged("failed to get nav:" + std::to_string(c.want)));
      // A stalled exchange ends well short of the idle limit and of a whole
      // trickle; garbage ends before the deadline.
      EXPECT_LT(took, c.time_scale < 1.0 ? deadline + std::chrono::seconds(5) : deadline);
    }
    EXPECT_EQ(CountProcess(), before);
  }
}

TEST_F(NaviDeadline, AServerTricklingOneByteASecondIsCutOffAtTheFullDeadline) {
  ScriptedServer server;
  ASSERT_TRUE(server.ok());
  // The answer is 167 bytes long, so it would take 167 seconds to send, against a deadline of 20.
  server.Push({Bytewise(Http("200 OK", kAnswer)), 1000});
  const auto [code, took] = Navigate(server);
  // The connect had completed before time ran out, so the timeout counts as a receive error and
  // not as a connect error.
  EXPECT_EQ(code, rc::kNaviRecv);
  EXPECT_TRUE(Logged("recv fail:,"));
  // The deadline, not the idle limit or the end of the answer, ended it.
  EXPECT_GE(took, std::chrono::milliseconds(kNaviExchangeDeadlineMs));
  // Below 30 seconds, so the idle limit cannot be what ended it.
  EXPECT_LT(took, std::chrono::seconds(kNaviReadIdleSeconds));
}

// --- TLS ----------------------------------------------------------------

struct TlsFiles {
  // Paths of the PEM files: the CA certificate for the client, the leaf certificate and its key
  // for the server.
  std::string dir, ca, cert, key;
  bool ok = false;
};

// A key pair and a certificate for `subject`, signed by `issuer` (itself when
// null); the leaf names localhost and 127.0.0.1.
struct KeyAndCert {
  // Owned here and freed in the destructor. Both free calls accept null, so a pair that was only
  // half made is released as well.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// On failure the parts made so far stay in out, whose destructor frees them. The issuer must
// already hold its key and certificate.
bool Certify(const char* subject, const KeyAndCert* issuer, bool leaf, KeyAndCert* out) {
  constexpr unsigned kRsaBits = 2048;
  constexpr long kOneDayS = 24 * 60 * 60;
  out->key = EVP_RSA_gen(kRsaBits);
  out->cert = X509_new();
  if (out->key == nullptr || out->cert == nullptr) return false;
  X509_set_version(out->cert, 2);  // v3, for the extensions
  // Certificates from one issuer need different serial numbers: the CA gets 1 and the leaf 2.
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), leaf ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(out->cert), 0);
  // Valid from now for one day, which covers a test run.
  X509_gmtime_adj(X509_getm_notAfter(out->cert), kOneDayS);
  X509_NAME* name = X509_get_subject_name(out->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // Copies the name, so for a self-signed certificate the subject must have been filled in before
  // this call.
  X509_set_issuer_name(out->cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(out->cert, out->key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : out->cert, out->cert, nullptr, nullptr, 0);
  // The client checks the host name against the leaf's list of names. The CA needs CA:TRUE to be
  // accepted as the signer of another certificate.
  const char* what = leaf ? "DNS:localhost,IP:127.0.0.1" : "critical,CA:TRUE";
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, leaf ? NID_subject_alt_name : NID_basic_constraints, what);
  if (ext == nullptr) return false;
  X509_add_ext(out->cert, ext, -1);
  // X509_add_ext stored a copy, so the original is freed here.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above. The call returns the
  // signature's size, or 0 on failure.
  return X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256()) > 0;
}

// Writes the certificate if there is one, otherwise the key, which is stored without a password so
// that the server can load it unattended.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write; its result counts
  // because buffered data may fail only then.
  return std::fclose(f) == 0 && ok;
}

TlsFiles MakeTlsFiles(const std::string& dir) {
  TlsFiles f{dir, dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  KeyAndCert ca, leaf;
  // The CA comes first because the leaf is signed with its key. The first step that fails skips
  // the rest and leaves ok false.
  f.ok = Certify("navi-test-ca", nullptr, false, &ca) && Certify("localhost", &ca, true, &leaf) &&
         WritePem(f.ca, ca.cert, nullptr) && WritePem(f.cert, leaf.cert, nullptr) &&
         WritePem(f.key, nullptr, leaf.key);
  return f;
}

TEST_F(NaviNet, HttpsUrlIsAskedOverVerifiedTls) {
  // Beside the data folder, not inside it, so the test has to remove it itself at the end.
  std::string tls_dir = dir_ + "_tls";
  ASSERT_EQ(os::MakeDirs(tls_dir), 0);
  TlsFiles files = MakeTlsFiles(tls_dir);
  ASSERT_TRUE(files.ok) << "could not make the test certificates";
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM), 1);
  {
    // The inner block ends the server, which uses ctx, before ctx is freed.
    ScriptedServer server(0, ctx);
    ASSERT_TRUE(server.ok());
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/navi.xml";

    // Without the test CA the certificate is not trusted: nothing is sent.
    CNavigation untrusted;
    untrusted.SetServer(url);
    // A certificate that fails verification is reported as a connect failure.
    EXPECT_EQ(untrusted.Get("k1", kToken, dir_, true), rc::kNaviConnect);

    SetNaviCaFileForTesting(files.ca);
    server.Push({{Http("200 OK", kAnswer)}});
    CNavigation nav;
    nav.SetServer(url);
    ASSERT_EQ(nav.Get("k1", kToken, dir_, true), 0);
    EXPECT_EQ(nav.record().user_id, "alice");
    auto reqs = server.requests();
    // One entry for each Get. The first found no cached address, so its connect failure was not
    // repeated on a new one.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "<tls handshake failed>");
    // The header names the host from the URL, although the connection went to its resolved
    // address.
    EXPECT_NE(reqs[1].find("Host: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(reqs[1].find("token=tok%2Ben%2FSecret%3D1"), std::string::npos);
  }
  SSL_CTX_free(ctx);
  std::error_code ec;
  // The overload with an error code does not throw, so a folder that cannot be removed does not
  // fail the test.
  std::filesystem::remove_all(tls_dir, ec);
}

}  // namespace
}  // namespace VeskCloud
