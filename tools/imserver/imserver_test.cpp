// Starts the built imserver and talks to both of its sides.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>

#include <string>
#include <vector>

#include "chatcore/navi/navi_client.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/testing/vmtp_test_client.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"
#include "testing/imserver_process.h"

namespace imserver {
namespace {

namespace os = VeskCloud::os;
using lumora::testing::ImServerProcess;

// A bare VMTP client built from the protocol library's packets.
class RawClient {
 public:
  // Opens only the TCP link. Nothing of the protocol is sent before Connect, so ok() tells that
  // the port took the link, not that a user is signed in.
  explicit RawClient(std::uint16_t port) {
    ok_ = os::ConnectWithTimeout("127.0.0.1", port, 2000, &s_) == 0;
  }
  ~RawClient() { os::CloseSocket(s_); }
  bool ok() const { return ok_; }

  // An ASSERT that fails in a void helper ends only the helper, and the test itself goes on; a
  // failed send then shows again as a missing answer from Next.
  void Connect(const std::string& app_key, const std::string& token) {
    VeskCloud::ConnectFields f;
    f.app_key = app_key;
    f.token = token;
    f.client_id = "device-1";
    VeskCloud::CVmtpConnect p(f, false);
    ASSERT_EQ(os::SendAll(s_, p.data(), p.size()), 0);
  }
  // Sends the bytes as they are: a packet that needs ciphering must already have been built with
  // cipher().
  void SendRaw(const std::uint8_t* data, std::size_t n) { ASSERT_EQ(os::SendAll(s_, data, n), 0); }

  // Next packet, deciphered; reset is set when the stream was discarded.
  std::optional<VeskCloud::ReceivedPacket> Next(int timeout_ms = 3000, bool* reset = nullptr) {
    // Packets already buffered are handed out before the socket is read again, because one Recv
    // may bring several. The timeout counts for each wait, not for the whole call, so a packet
    // that arrives in pieces starts it afresh with every piece.
    for (;;) {
      VeskCloud::ReaderResult r = reader_.Next(cipher_);
      // After a reset the loop keeps waiting for a good packet. The flag is set here but never
      // cleared, so the caller must start it at false.
      if (r.reset) {
        reader_.Clear();
        if (reset) *reset = true;
      }
      if (r.packet) {
        // The body is deciphered with the key held at this moment; a key announced in a CONNACK
        // must therefore be set before the next packet is read.
        VeskCloud::DecodeBody(*r.packet, cipher_);
        return std::move(r.packet);
      }
      std::vector<os::PollEntry> e(1);
      e[0].socket = s_;
      e[0].want_read = true;
      int err = 0;
      // A timeout, a failed wait, a closed link and a read error all end as an empty optional, so
      // a caller cannot tell a silent link from an ended one.
      if (os::WaitReady(e, timeout_ms, &err) <= 0) return std::nullopt;
      std::uint8_t buf[4096];
      long n = os::Recv(s_, buf, sizeof(buf), &err);
      if (n <= 0) return std::nullopt;
      reader_.Feed(buf, static_cast<std::size_t>(n));
    }
  }
  VeskCloud::SessionCipher& cipher() { return cipher_; }

 private:
  bool ok_ = false;
  os::SocketHandle s_ = os::kInvalidSocket;
  VeskCloud::PacketReader reader_;
  VeskCloud::SessionCipher cipher_;
};

// Covers the switches that steer where clients go and whether they get in: the same CNavigation is
// asked twice and its record has to follow the switch each time.
TEST(ImServer, NavigationNamesAChosenServerAndTheVmtpPortCanRefuse) {
  ImServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({}, &error)) << error;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/imserver_choiceXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);

  ASSERT_TRUE(server.Command("navi-server 127.0.0.9:7001"));
  VeskCloud::CNavigation chosen;
  chosen.SetServer(server.navi_server());
  ASSERT_EQ(chosen.Get("k1", "t-alice", tmpl, true), 0);
  EXPECT_EQ(chosen.record().servers, (std::vector<VeskCloud::ServerAddress>{{"127.0.0.9", 7001}}));
  ASSERT_TRUE(server.Command("navi-server own"));
  ASSERT_EQ(chosen.Get("k1", "t-alice", tmpl, true), 0);
  EXPECT_EQ(chosen.record().servers,
            (std::vector<VeskCloud::ServerAddress>{{"127.0.0.1", server.vmtp_port()}}));
  std::string reply;
  EXPECT_FALSE(server.Command("navi-server nowhere", &reply));

  // New links are refused until the switch is off.
  RawClient before(server.vmtp_port());
  ASSERT_TRUE(before.ok());
  before.Connect("k1", "t-alice");
  ASSERT_TRUE(before.Next().has_value());  // accepted and answered
  ASSERT_TRUE(server.Command("vmtp-refuse on"));
  // The refusal has to show in the TCP connect itself: a service that accepted the link and closed
  // it at once would still leave ok() true.
  EXPECT_FALSE(RawClient(server.vmtp_port()).ok());
  ASSERT_TRUE(server.Command("vmtp-refuse off"));
  EXPECT_TRUE(RawClient(server.vmtp_port()).ok());

  std::vector<std::string> printed;
  ASSERT_TRUE(server.Command("counts", nullptr, 5000, &printed));
  ASSERT_EQ(printed.size(), 1u);
  // Two navigations; the refused connect was never accepted (the last link
  // may still wait in the backlog).
  EXPECT_TRUE(printed[0] == "counts navi 2 vmtp 1" || printed[0] == "counts navi 2 vmtp 2")
      << printed[0];
  EXPECT_EQ(server.Stop(), 0);
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// Runs navigation through success, unknown token, forced refusal and a chunked answer, with
// alice's default answer checked first so that the later type_flag has something to differ from.
TEST(ImServer, ReportsPortsAndAnswersNavigation) {
  ImServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({}, &error)) << error;
  EXPECT_NE(server.vmtp_port(), 0);
  EXPECT_NE(server.http_port(), 0);

  char tmpl[] = "/tmp/imserver_navXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  VeskCloud::CNavigation nav;
  nav.SetServer(server.navi_server());
  ASSERT_EQ(nav.Get("k1", "t-alice", tmpl, true), 0);
  EXPECT_EQ(nav.record().servers,
            (std::vector<VeskCloud::ServerAddress>{{"127.0.0.1", server.vmtp_port()}}));
  EXPECT_EQ(nav.record().user_id, "alice");
  EXPECT_FALSE(nav.record().type_flag);

  // Unknown token, and the refusal and chunked switches.
  // (A fresh record: an earlier answer would stand in as the fallback.)
  VeskCloud::CNavigation stranger;
  stranger.SetServer(server.navi_server());
  EXPECT_EQ(stranger.Get("k1", "t-nobody", tmpl, true), 30007);
  // The first number is the HTTP status, the second the code in the answer. Get reports its own
  // 31004, and the 403 is found in refusal_code.
  ASSERT_TRUE(server.Command("navi-status 401 403"));
  VeskCloud::CNavigation refused;
  refused.SetServer(server.navi_server());
  EXPECT_EQ(refused.Get("k1", "t-alice", tmpl, true), 31004);
  EXPECT_EQ(refused.record().refusal_code, 403);
  // Switches stay as set until changed, so the refusal must be lifted before the chunked answer
  // can be tested.
  ASSERT_TRUE(server.Command("navi-status 200"));
  ASSERT_TRUE(server.Command("navi-chunked on"));
  ASSERT_TRUE(server.Command("type 1"));
  VeskCloud::CNavigation chunked;
  chunked.SetServer(server.navi_server());
  ASSERT_EQ(chunked.Get("k1", "t-bob", tmpl, true), 0);
  EXPECT_EQ(chunked.record().user_id, "bob");
  EXPECT_TRUE(chunked.record().type_flag);

  std::string reply;
  EXPECT_FALSE(server.Command("no-such-switch", &reply));
  EXPECT_EQ(reply, "error no-such-switch: unknown");
  EXPECT_EQ(server.Stop(), 0);
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// The rows share one service and run in order: "refuse 9" overrides a valid token, and only the
// "refuse 0" row after it brings the user table back. A wrong token and a wrong app key both give
// status 4.
TEST(ImServer, ConnectChecksTheUserTableAndHonoursSwitches) {
  ImServerProcess server;
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* command;  // applied first, or ""
    const char* app_key;
    const char* token;
    int status;
  } cases[] = {
      {"", "k1", "t-alice", 0},         {"", "k1", "t-wrong", 4},       {"", "k2", "t-alice", 4},
      {"refuse 9", "k1", "t-alice", 9}, {"refuse 0", "k1", "t-bob", 0},
  };
  for (const auto& c : cases) {
    if (*c.command) {
      ASSERT_TRUE(server.Command(c.command));
    }
    RawClient client(server.vmtp_port());
    ASSERT_TRUE(client.ok());
    client.Connect(c.app_key, c.token);
    auto p = client.Next();
    ASSERT_TRUE(p.has_value()) << c.token;
    ASSERT_EQ(p->type, VeskCloud::kVmtpConnAck);
    VeskCloud::ConnAckBody ack = VeskCloud::DecodeConnAck(p->data(), p->length);
    EXPECT_EQ(ack.status, c.status) << c.token;
    if (c.status == 0) {
      // In the user table used here the id is the token without its "t-": "t-alice" signs in as
      // "alice".
      EXPECT_EQ(ack.user_id.value_or(""), std::string(c.token).substr(2));
      EXPECT_TRUE(ack.connect_time.has_value());
      EXPECT_EQ(ack.cipher_flag, 0);
    }
  }

  // Cipher on: the key announced deciphers the next answer (PINGRESP is
  // bodiless, so ask a query instead).
  ASSERT_TRUE(server.Command("cipher on"));
  // A new link is needed after the switch, since the key is announced in the CONNACK.
  RawClient client(server.vmtp_port());
  client.Connect("k1", "t-alice");
  auto p = client.Next();
  ASSERT_TRUE(p.has_value());
  VeskCloud::ConnAckBody ack = VeskCloud::DecodeConnAck(p->data(), p->length);
  ASSERT_EQ(ack.cipher_flag, 1);
  ASSERT_EQ(ack.cipher_key.value_or("").size(), 16u);
  // The key serves both directions: the query below is built with it and Next deciphers the answer
  // with it, so it must be set before either.
  client.cipher().Set(1, *ack.cipher_key);
  VeskCloud::CVmtpQuery q(7, nullptr, 0, "setUserStatus", "", nullptr, client.cipher());
  client.SendRaw(q.data(), q.size());
  p = client.Next();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->type, VeskCloud::kVmtpQueryAck);
  EXPECT_EQ(VeskCloud::DecodeQueryAck(p->data(), p->length).message_id, 7);

  // A corrupted checksum makes the reader drop the stream; the next is fine.
  ASSERT_TRUE(server.Command("corrupt-checksum"));
  client.SendRaw(VeskCloud::kPingReqPacket, 3);
  bool reset = false;
  // The damaged PINGRESP is the only thing sent, so after the reset Next waits out its 500 ms and
  // returns nothing. The link itself stays usable for the second ping.
  EXPECT_FALSE(client.Next(500, &reset).has_value());
  EXPECT_TRUE(reset);
  client.SendRaw(VeskCloud::kPingReqPacket, 3);
  p = client.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, VeskCloud::kVmtpPingResp);

  // DISCONNECT reason 2 with its text.
  ASSERT_TRUE(server.Command("disconnect 2 kicked out"));
  p = client.Next();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->type, VeskCloud::kVmtpDisconnect);
  VeskCloud::DisconnectInBody d = VeskCloud::DecodeDisconnectIn(p->data(), p->length);
  EXPECT_EQ(d.reason, 2);
  EXPECT_EQ(d.details.value_or(""), "kicked out");
  EXPECT_FALSE(client.Next(2000).has_value());  // then the link ends
}

// Framing must not depend on how the bytes are cut up. The large answer needs at least 26 reads,
// as its body exceeds 102400 bytes and Next takes at most 4096 at a time.
TEST(ImServer, BigQueryAckArrivesInPiecesAndTrickleStillFrames) {
  ImServerProcess server;
  ImServerProcess::Options options;
  options.extra_args = {"--trickle", "off"};
  ASSERT_TRUE(server.Start(options));
  RawClient client(server.vmtp_port());
  client.Connect("k1", "t-alice");
  ASSERT_TRUE(client.Next().has_value());

  ASSERT_TRUE(server.Command("big-queryack"));
  VeskCloud::CVmtpQuery q(3, nullptr, 0, "pullMsg", "", nullptr, client.cipher());
  client.SendRaw(q.data(), q.size());
  auto p = client.Next(10000);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->type, VeskCloud::kVmtpQueryAck);
  EXPECT_GT(p->length, 100u * 1024u);
  EXPECT_EQ(VeskCloud::DecodeQueryAck(p->data(), p->length).message_id, 3);

  ASSERT_TRUE(server.Command("trickle on"));
  client.SendRaw(VeskCloud::kPingReqPacket, 3);
  p = client.Next();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, VeskCloud::kVmtpPingResp);
}

// A shell's soft descriptor limit (often 1024) handed down to the service
// must not cap the links it carries: a load run signs in a thousand.
TEST(ImServer, CarriesMoreLinksThanTheSoftDescriptorLimitItInherits) {
  // Less than kLinks, so the service can pass only by raising its own soft limit.
  constexpr rlim_t kInheritedSoftLimit = 40;  // the service's own files take a dozen
  constexpr int kLinks = 64;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Asks for a hard limit of at least 40 + 2 * 64 = 168, because an ordinary process can raise its
  // soft limit no further than the hard one.
  if (saved.rlim_max < kInheritedSoftLimit + 2 * kLinks)
    GTEST_SKIP() << "hard descriptor limit too low here: " << saved.rlim_max;
  std::string users = R"({"appKey": "k1", "users": [)";
  for (int i = 0; i < kLinks; ++i)
    users += (i ? "," : "") + std::string(R"({"token": "t-)") + std::to_string(i) +
             R"(", "userId": "u)" + std::to_string(i) + R"("})";
  users += "]}";
  ImServerProcess::Options options;
  options.users_json = users;
  ImServerProcess server;
  // Only the soft limit is changed: an unprivileged process that lowers its hard limit cannot
  // raise it again.
  rlimit low = saved;
  low.rlim_cur = kInheritedSoftLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The child inherits the limit when it is started. The result is checked only after the old
  // limit is back, so a failed start does not leave the test process with 40 descriptors.
  const bool started = server.Start(options);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started);
  // Holds every client until the end, so that all 64 links are open at once.
  std::vector<std::unique_ptr<VeskCloud::testing::VmtpTestClient>> clients;
  for (int i = 0; i < kLinks; ++i) {
    clients.push_back(std::make_unique<VeskCloud::testing::VmtpTestClient>(server.vmtp_port()));
    ASSERT_TRUE(clients.back()->connected()) << "link " << i;
    ASSERT_TRUE(clients.back()->SignIn("t-" + std::to_string(i))) << "link " << i;
  }
}

}  // namespace
}  // namespace imserver
