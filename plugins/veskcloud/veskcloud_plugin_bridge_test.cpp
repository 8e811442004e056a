// The chat plugin over the real chatbridge and chatcore, signed in to the
// local IM service: results that do not fit the plugin's buffers reach the
// application as null, never as cut JSON taken for whole.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "base/testing/fake_crash_reporter.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/call_method.h"
#include "plugins/veskcloud/veskcloud_plugin.h"
#include "testing/imserver_process.h"

namespace lumora::plugins::veskcloud {
namespace {

using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::FakeCrashReporter;

constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice"}]})";
constexpr int32_t kStatusConnected = 0;

size_t Captures(FakeCrashReporter& crash) {
  size_t n = 0;
  for (const auto& e : crash.events()) n += e.kind == FakeCrashReporter::Event::Kind::kCapture;
  return n;
}

class VeskcloudBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(appdata_.valid());
    lumora::testing::ImServerProcess::Options o;
    o.users_json = kUsers;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    ASSERT_EQ(VeskCloud::os::SetEnv("APPDATA", appdata_.path()), 0);
    ASSERT_EQ(VeskCloud::os::SetEnv("LUMORA_NAVI_URL", server_.navi_url()), 0);
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
    ASSERT_EQ(Call("init", CodecMap{{"appKey", "k1"}}).value, CodecValue(true));
    ASSERT_EQ(Call("connect", CodecMap{{"token", "t-alice"}, {"userId", "alice"}}).value,
              CodecValue(true));
    ASSERT_TRUE(WaitConnected());
  }
  void TearDown() override {
    (void)Call("disconnect");
    ASSERT_TRUE(plugin_.InitPlugin(deskhost::testing::ParkingMessenger()).ok());
    server_.Stop();
  }

  deskhost::testing::CallOutcome Call(const std::string& method, CodecValue args = CodecValue()) {
    return deskhost::testing::CallMethod(messenger_, kChannel, method, std::move(args));
  }
  bool WaitConnected() {
    for (size_t n = 1; messenger_.WaitForSent(n, std::chrono::seconds(15)); ++n) {
      for (const auto& call : deskhost::testing::SentCalls(messenger_, kChannel)) {
        if (call.method == "onConnectStatus" &&
            call.arguments == CodecValue(int32_t{kStatusConnected})) {
          return true;
        }
      }
    }
    return false;
  }
  deskhost::testing::CallOutcome Insert(const std::string& text) {
    return Call("insertMessage", CodecMap{{"targetId", "bob"},
                                          {"type", "private"},
                                          {"senderUserId", "bob"},
                                          {"content", "{\"content\":\"" + text + "\"}"}});
  }
  // A history call may read tens of megabytes: it gets longer than the
  // usual wait for its reply, and must have replied.
  std::optional<CodecValue> History(int32_t count) {
    const auto& codec = *deskhost::plugin::StandardMethodCodec::Shared();
    auto bytes = codec.EncodeMethodCall(
        deskhost::plugin::MethodCall("getHistoryMessages", CodecMap{{"targetId", "bob"},
                                                                    {"type", "private"},
                                                                    {"count", count},
                                                                    {"oldestMessageId", "0"},
                                                                    {"objectName", "QX:TxtMsg"}}));
    if (!bytes.ok()) return std::nullopt;
    auto delivery = messenger_.Deliver(kChannel, *bytes);
    if (!delivery.reply->Wait(std::chrono::minutes(2)) || !delivery.reply->bytes()) {
      return std::nullopt;
    }
    auto value = codec.DecodeEnvelope(*delivery.reply->bytes());
    if (!value.ok()) return std::nullopt;
    return *value;
  }

  deskhost::testing::ScopedFakeCrashReporter crash_;
  VeskCloud::testing::TempFolder appdata_{"veskcloud_bridge_test"};
  lumora::testing::ImServerProcess server_;
  deskhost::testing::InMemoryMessenger messenger_;
  VeskcloudPlugin plugin_;
};

// The guard's reply: a reply that holds null (a missing reply is not one).
bool RepliedNull(const deskhost::testing::CallOutcome& reply) {
  return reply.replied && !reply.error.has_value() && reply.value == CodecValue();
}

// The newest message's id, read from a history result (records are JSON
// text inside the list, so their quotes may be escaped).
int32_t NewestId(const std::string& history) {
  std::smatch m;
  if (!std::regex_search(history, m, std::regex(R"re(messageId\\?":(\d+))re"))) return -1;
  return std::stoi(m[1]);
}

TEST_F(VeskcloudBridgeTest, ARecordLargerThanItsBufferRepliesNull) {
  // A record that fits comes back whole.
  const auto small = Insert("short");
  ASSERT_TRUE(small.value && small.value->Is<std::string>());
  const std::string& whole = small.value->Get<std::string>();
  EXPECT_NE(whole.find("short"), std::string::npos) << whole;
  EXPECT_EQ(whole.back(), '}') << whole;

  const size_t reports = Captures(*crash_);
  const std::string big(kRecordBufferBytes + 100, 'x');
  EXPECT_TRUE(RepliedNull(Insert(big)));
  const auto history = History(1);
  ASSERT_TRUE(history && history->Is<std::string>());
  const int32_t id = NewestId(history->Get<std::string>());
  ASSERT_GT(id, 0) << history->Get<std::string>().substr(0, 200);
  EXPECT_TRUE(RepliedNull(Call("getMessage", CodecMap{{"messageId", id}})));
  EXPECT_EQ(Captures(*crash_), reports + 2);
}

TEST_F(VeskcloudBridgeTest, AListLargerThanItsBufferRepliesNull) {
  // 52 messages of 1 MiB each: more than the 50 MiB list buffer.
  const std::string mib(size_t{1} << 20, 'y');
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(RepliedNull(Insert(mib))) << i;
  const auto few = History(2);
  ASSERT_TRUE(few && few->Is<std::string>());
  EXPECT_GT(few->Get<std::string>().size(), 2 * mib.size());
  const size_t reports = Captures(*crash_);
  EXPECT_EQ(History(60), std::optional<CodecValue>(CodecValue()));
  EXPECT_EQ(Captures(*crash_), reports + 1);
}

}  // namespace
}  // namespace lumora::plugins::veskcloud
