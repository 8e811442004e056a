/*
 * Runs the socket layer over real loopback connections. The connection tests open a Listener on a
 * port chosen by the system and connect to it from the same thread, which works because the system
 * completes the handshake before anybody calls Accept. Readiness goes through WaitReady on a
 * one-entry vector: the caller sets the socket and the wanted events once, and each wait rewrites
 * the result flags.
 */
#include "chatcore/platform/os_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace VeskCloud::os {
namespace {

// The platform's own numbers for the two failures the tests provoke.
#ifdef _WIN32
constexpr int kRefused = kWsaConnRefused;
constexpr int kTimedOut = kWsaTimedOut;
#else
constexpr int kRefused = ECONNREFUSED;
constexpr int kTimedOut = ETIMEDOUT;
#endif

struct Listener {
  // Declared before `port` and filled by Listen; if that fails, the handle keeps its invalid
  // value, which CloseSocket ignores.
  SocketHandle s = kInvalidSocket;
  std::uint16_t port = 0;
  explicit Listener(int backlog = 8) { EXPECT_EQ(Listen("127.0.0.1", 0, backlog, &s, &port), 0); }
  ~Listener() { CloseSocket(s); }
};

TEST(OsSocket, ConnectSendReceiveAndPeerClose) {
  Listener l;
  // A constructor cannot use the fatal ASSERT macros, so a failed Listen is only recorded there;
  // this check ends the test.
  ASSERT_NE(l.port, 0);
  SocketHandle c;
  ASSERT_EQ(ConnectWithTimeout("127.0.0.1", l.port, 2000, &c), 0);
  SocketHandle a;
  std::string peer;
  ASSERT_EQ(Accept(l.s, &a, &peer), 0);
  EXPECT_EQ(peer, "127.0.0.1");

  ASSERT_EQ(SendAll(c, "hello", 5), 0);
  std::vector<PollEntry> e(1);
  e[0].socket = a;
  e[0].want_read = true;
  int err = 0;
  ASSERT_EQ(WaitReady(e, 2000, &err), 1);
  EXPECT_TRUE(e[0].readable);
  char buf[16];
  EXPECT_EQ(Recv(a, buf, sizeof(buf), &err), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Nothing more to read: the wait times out.
  EXPECT_EQ(WaitReady(e, 50, &err), 0);
  EXPECT_FALSE(e[0].readable);

  // The peer's close shows as readable with a read of 0.
  CloseSocket(c);
  ASSERT_EQ(WaitReady(e, 2000, &err), 1);
  EXPECT_TRUE(e[0].readable);
  EXPECT_EQ(Recv(a, buf, sizeof(buf), &err), 0);
  CloseSocket(a);
}

TEST(OsSocket, NonBlockingConnectCompletesAndRefusalMapsTo10061) {
  Listener l;
  SocketHandle s;
  ASSERT_EQ(CreateTcpSocket(true, &s), 0);
  // A loopback connect may finish at once or still be under way, so both are accepted. In the
  // second case writability marks the end of the attempt, and FinishConnect tells whether it
  // succeeded.
  int rc = StartConnect(s, "127.0.0.1", l.port);
  if (rc != 0) {
    ASSERT_TRUE(IsConnectInProgress(rc)) << rc;
    std::vector<PollEntry> e(1);
    e[0].socket = s;
    e[0].want_write = true;
    int err = 0;
    ASSERT_EQ(WaitReady(e, 2000, &err), 1);
    EXPECT_EQ(FinishConnect(s), 0);
  }
  CloseSocket(s);

  // A port nobody listens on: take one from a closed listener.
  std::uint16_t dead_port;
  {
    Listener gone;
    dead_port = gone.port;
  }
  SocketHandle c;
  rc = ConnectWithTimeout("127.0.0.1", dead_port, 2000, &c);
  EXPECT_EQ(rc, kRefused);
  EXPECT_EQ(ToWsaError(rc), kWsaConnRefused);
}

TEST(OsSocket, ConnectGivesUpAfterTimeout) {
  // A listener that never accepts and has a zero backlog drops further SYNs
  // once its queue is full, so some connect must hang until the time-out.
  Listener l(0);
  // Successful connections stay open until the loop ends, so that they go on filling the
  // listener's queue.
  std::vector<SocketHandle> open;
  int timed_out = 0;
  for (int i = 0; i < 6 && timed_out == 0; ++i) {
    SocketHandle c;
    int rc = ConnectWithTimeout("127.0.0.1", l.port, 200, &c);
    if (rc == 0)
      open.push_back(c);
    else if (rc == kTimedOut)
      ++timed_out;
  }
  for (auto c : open) CloseSocket(c);
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(ToWsaError(kTimedOut), kWsaTimedOut);
}

TEST(OsSocket, WakerEndsAWaitFromAnotherThread) {
  Waker w;
  ASSERT_TRUE(w.valid());
  std::vector<PollEntry> e(1);
  e[0].socket = w.read_handle();
  e[0].want_read = true;
  // The thread may signal before the wait has begun; that must end the wait too.
  std::thread t([&] { w.Signal(); });
  int err = 0;
  EXPECT_EQ(WaitReady(e, 5000, &err), 1);
  t.join();
  EXPECT_TRUE(e[0].readable);
  w.Drain();
  // A time-out of 0 only polls: after Drain, no old signal may be left over.
  EXPECT_EQ(WaitReady(e, 0, &err), 0);
}

TEST(OsSocket, AddressHelpers) {
  struct Case {
    const char* text;
    bool literal;
  } cases[] = {{"127.0.0.1", true},   {"10.1.2.3", true}, {"", false},
               {"localhost", false},  {"1.2.3", false},   {"256.1.1.1", false},
               {"1.2.3.4:80", false}, {"1..2.3", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4Literal(c.text), c.literal) << c.text;
  }
  std::string ip;
  ASSERT_EQ(ResolveIPv4("localhost", &ip), 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ip.rfind("127.", 0), 0u) << ip;
  EXPECT_NE(ResolveIPv4("no-such-host.invalid", &ip), 0);
}

}  // namespace
}  // namespace VeskCloud::os
