// imserver under bad input: corrupt, truncated and oversized packets close
// only the link that sent them, and a thousand links opening and closing
// leave the service serving and its memory flat.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/testing/vmtp_test_client.h"
#include "chatcore/protocol/vmtp_constants.h"
#include "chatcore/protocol/vmtp_package.h"
#include "testing/imserver_process.h"
#include "tools/imserver/imserver_codes.h"

namespace imserver {
namespace {

using lumora::testing::ImServerProcess;
using VeskCloud::testing::VmtpTestClient;

// Feeds a live service process malformed, undecodable and abandoned packets and checks that the
// damage stays with the link that sent them. The fixture starts the service and keeps two
// signed-in clients, alice and carol, while each test opens further clients for the bad traffic.
// The helpers assemble packets by hand, so a case can break one part and leave the rest well
// formed. After bad traffic a message from alice to carol must still be acknowledged and pushed,
// which shows that the service kept working and did not merely stay up.
constexpr char kUsers[] =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}, {"token": "t-carol", "userId": "carol"}]})";

// Packs the body through the library's own packet class, so header, checksum and length agree with
// it. A case built on this fails because of what the body holds, not because of its framing.
std::string Framed(std::uint8_t header, const std::string& body) {
  VeskCloud::SessionCipher plain;
  auto p = VeskCloud::CVmtpPackage::Raw(header, reinterpret_cast<const std::uint8_t*>(body.data()),
                                        body.size(), plain);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

// A header with a correct checksum over the given length bytes, no body.
std::string HeaderOnly(std::uint8_t header, const std::string& length_bytes) {
  // The order on the wire is header byte, checksum byte, length bytes. The checksum covers the
  // header and the length, so a bad length passes the checksum test and is judged as a length.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(length_bytes.data());
  return std::string(1, static_cast<char>(header)) +
         static_cast<char>(VeskCloud::VmtpChecksum(header, bytes, length_bytes.size())) +
         length_bytes;
}

std::string U16(std::size_t v) {
  // High byte first: 60000 is 0xEA60 and becomes EA 60. Bits above the low sixteen are dropped, so
  // callers pass values up to 65535.
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// A request body: signature room, topic, target, message id, payload.
std::string RequestBody(const std::string& topic, const std::string& target) {
  // The message id is fixed at 1. For "ppMsgP" and "carol" the body is 8 + 2 + 6 + 2 + 5 + 2 = 25
  // bytes before a payload is added.
  return std::string(8, '\0') + U16(topic.size()) + topic + U16(target.size()) + target + U16(1);
}

std::string TextMessage() {
  auto m = VeskCloud::NewPayload("UpStreamMessage");
  VeskCloud::SetPayloadField(*m, "sessionId", std::int64_t{3});
  VeskCloud::SetPayloadField(*m, "classname", std::string("QX:TxtMsg"));
  VeskCloud::SetPayloadField(*m, "content", std::string("{\"content\":\"hi\"}"));
  std::string out;
  VeskCloud::EncodePayload(*m, &out);
  return out;
}

// Resident memory of a process in kB, from /proc.
long RssKb(pid_t pid) {
  // The result is -1 both when the status file cannot be read and when it has no VmRSS entry. The
  // offset 6 is the length of "VmRSS:"; std::stol then skips the blanks and stops in front of the
  // unit.
  std::string text;
  if (VeskCloud::os::ReadWholeFile("/proc/" + std::to_string(pid) + "/status", &text) != 0)
    return -1;
  const auto at = text.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + 6));
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to be loaded before the tests build payloads by type name.
    VeskCloud::LoadPayloadSchema();
    // Under AddressSanitizer freed memory sits in a quarantine that would
    // read as growth; the service started here frees at once instead. The
    // setting means nothing to other builds.
    const std::string asan = VeskCloud::os::GetEnvOr("ASAN_OPTIONS", "");
    // This must come before Start, because the service reads its options from the environment it
    // is started with. Options already set are kept, and the colon is added only when there is
    // something to separate.
    VeskCloud::os::SetEnv("ASAN_OPTIONS",
                          asan + (asan.empty() ? "" : ":") +
                              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    ImServerProcess::Options o;
    o.users_json = kUsers;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    alice_ = std::make_unique<VmtpTestClient>(server_.vmtp_port());
    carol_ = std::make_unique<VmtpTestClient>(server_.vmtp_port());
    ASSERT_TRUE(alice_->SignIn("t-alice"));
    ASSERT_TRUE(carol_->SignIn("t-carol"));
  }

  // The long-lived sessions still talk to each other.
  void ExpectOthersServed() {
    // The ack is awaited first, so a failure tells whether the message was refused or accepted and
    // then not delivered. ASSERT_TRUE leaves only this helper; the calling test goes on.
    const std::uint16_t id = alice_->Publish("ppMsgP", "carol", TextMessage());
    auto ack = alice_->WaitForAck(VeskCloud::kVmtpPubAck, id);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status, kStatusOk);
    EXPECT_TRUE(carol_->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
  }

  ImServerProcess server_;
  std::unique_ptr<VmtpTestClient> alice_;
  std::unique_ptr<VmtpTestClient> carol_;
};

TEST_F(BadInputTest, MalformedPacketsCloseOnlyTheirOwnLink) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string bad_checksum = Framed(VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPingReq, 0), "");
  // Byte 1 of a packet is its checksum. XOR with a nonzero value is certain to change it, whatever
  // the right checksum was.
  bad_checksum[1] = static_cast<char>(bad_checksum[1] ^ 0x5A);
  const std::uint8_t publish = VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPublish, 1);
  // The cut-off cases are slices of this valid body. Keeping 8 + 2 + 6 + 2 + 2 = 20 bytes leaves
  // "ca" behind a target length of 5, and dropping the last byte leaves half of the message id.
  const std::string full = RequestBody("ppMsgP", "carol");
  struct Case {
    const char* name;
    bool sign_in;
    std::string bytes;
  } cases[] = {
      {"random bytes", false, noise},
      {"random bytes after sign-in", true, noise},
      {"bad checksum", true, bad_checksum},
      // A length of 2^28: far beyond any body the service takes.
      {"oversized length", true, HeaderOnly(publish, std::string("\x80\x80\x80\x80\x01", 5))},
      {"length that never ends", true, HeaderOnly(publish, std::string(12, '\xFF'))},
      {"topic longer than the body", true,
       Framed(publish, std::string(8, '\0') + U16(60000) + "ppMsgP")},
      {"target cut short", true, Framed(publish, full.substr(0, 8 + 2 + 6 + 2 + 2))},
      {"message id cut off", true, Framed(publish, full.substr(0, full.size() - 1))},
      {"second CONNECT", true,
       [] {
         // This CONNECT is well formed and carries a token from the users file, so the reason to
         // close the link is that it has already signed in.
         VeskCloud::ConnectFields f;
         f.app_key = "k1";
         f.token = "t-bob";
         VeskCloud::CVmtpConnect p(f, false);
         return std::string(reinterpret_cast<const char*>(p.data()), p.size());
       }()},
      {"empty request body", true, Framed(VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpQuery, 1), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a link of its own, since a passing case ends with that link closed.
    VmtpTestClient bad(server_.vmtp_port());
    ASSERT_TRUE(bad.connected());
    if (c.sign_in) {
      ASSERT_TRUE(bad.SignIn("t-bob"));
    }
    ASSERT_TRUE(bad.SendRaw(c.bytes));
    EXPECT_TRUE(bad.WaitClosed());
    ExpectOthersServed();
  }
}

TEST_F(BadInputTest, UndecodablePayloadsAreRefusedWithoutClosing) {
  VmtpTestClient bob(server_.vmtp_port());
  ASSERT_TRUE(bob.SignIn("t-bob"));
  // Three bytes with the continuation bit set are a varint that never ends, so they cannot be
  // parsed as a protobuf message of any type.
  const std::string junk = "\xFF\xFF\xFF";
  struct Case {
    bool query;
    const char* topic;
  } cases[] = {{false, "ppMsgP"},  {false, "recallMsg"}, {true, "pullMsg"},
               {true, "chrmPull"}, {true, "qryPMsg"},    {true, "addBlack"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    // A publish is answered by a PUBACK and a query by a QUERYACK, so the kind of ack awaited
    // below has to follow the same choice.
    const std::uint16_t id =
        c.query ? bob.Query(c.topic, "carol", junk) : bob.Publish(c.topic, "carol", junk);
    auto ack = bob.WaitForAck(c.query ? VeskCloud::kVmtpQueryAck : VeskCloud::kVmtpPubAck, id);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status, kStatusBadRequest);
  }
  // Here false is the good result: within 200 ms the link was not closed, although six requests on
  // it were refused.
  EXPECT_FALSE(bob.WaitClosed(200));
  EXPECT_EQ(carol_->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);
  // A packet cut off by the client's going away leaves nothing behind.
  {
    VmtpTestClient gone(server_.vmtp_port());
    ASSERT_TRUE(gone.SignIn("t-bob"));
    const std::string whole = Framed(VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPublish, 1),
                                     RequestBody("ppMsgP", "carol") + TextMessage());
    // The frame announces its full length but half of it is sent, so the service is still waiting
    // for the rest when the client is destroyed at the end of the block.
    ASSERT_TRUE(gone.SendRaw(whole.substr(0, whole.size() / 2)));
  }
  ExpectOthersServed();
}

TEST_F(BadInputTest, AThousandLinksComeAndGoAndMemoryStaysFlat) {
  constexpr int kBatch = 100;
  constexpr int kWarmUp = 200;
  constexpr int kLinks = 1000;
  // Growth allowed after the warm-up: allocator slack, far below what a
  // thousand kept sessions (each with a 20 KB receive ring) would hold.
  constexpr long kSlackKb = 4096;
  // The 100 links of a batch are open together and close when the vector goes out of scope, so
  // 1000 links make ten rounds. The half-written packets announce a body of 0x40 = 64 bytes and
  // deliver the four of "part".
  auto churn = [&](int total) {
    for (int done = 0; done < total; done += kBatch) {
      std::vector<std::unique_ptr<VmtpTestClient>> batch;
      for (int i = 0; i < kBatch; ++i) {
        batch.push_back(std::make_unique<VmtpTestClient>(server_.vmtp_port()));
        ASSERT_TRUE(batch.back()->SignIn(i % 2 ? "t-bob" : "t-alice"));
      }
      // Half of them also leave something half-written behind.
      for (int i = 0; i < kBatch; i += 2)
        batch[i]->SendRaw(HeaderOnly(VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPublish, 1),
                                     std::string(1, '\x40')) +
                          "part");
    }
  };
  // The first 200 links let the allocator and the service's tables reach their working size, so
  // the baseline does not count one-time growth as a leak.
  churn(kWarmUp);
  ExpectOthersServed();
  const long before = RssKb(server_.pid());
  // RssKb gives -1 on failure, which would make the difference below meaningless.
  ASSERT_GT(before, 0);
  churn(kLinks);
  ExpectOthersServed();
  const long after = RssKb(server_.pid());
  RecordProperty("rss_before_kb", std::to_string(before));
  RecordProperty("rss_after_kb", std::to_string(after));
  std::printf("imserver RSS: %ld kB after %d links, %ld kB after %d more\n", before, kWarmUp, after,
              kLinks);
  EXPECT_LT(after - before, kSlackKb);
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace imserver
