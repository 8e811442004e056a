// The engine client's connect against a disconnect that overtook it: the
// connect decided before the disconnect must not leave a live channel.
#include "chatcore/protocol/engine_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {
namespace {

std::atomic<int> g_results{0};
void CountResult(int, const char*, int, int, const char*, void*) { g_results.fetch_add(1); }

// Nothing listens on port 1 of the loopback: an attempt there fails without
// reaching any network.
const std::vector<ServerAddress> kNowhere = {{"127.0.0.1", 1}};

TEST(EngineClientTest, ConnectDecidedBeforeADisconnectMakesNoChannel) {
  CEngineClient client;
  client.Init("app", "client", "device", "");
  const std::uint64_t seen = client.disconnect_epoch();
  client.Disconnect(ToWire(DisconnectReason::kByUser));
  client.Connect("tok", kNowhere, "", &CountResult, nullptr, false, false, seen);
  EXPECT_FALSE(ConnectionChannel::HasCurrent());
  EXPECT_TRUE(ConnectCallback::Instance().idle());
  EXPECT_EQ(g_results.load(), 0);
}

TEST(EngineClientTest, ConnectDecidedAfterTheDisconnectGoesAhead) {
  CEngineClient client;
  client.Init("app", "client", "device", "");
  client.Disconnect(ToWire(DisconnectReason::kByUser));
  client.Connect("tok", kNowhere, "", &CountResult, nullptr, false, false,
                 client.disconnect_epoch());
  const bool made = ConnectionChannel::HasCurrent() || g_results.load() > 0;
  EXPECT_TRUE(made);
  client.Disconnect(ToWire(DisconnectReason::kByUser));
  EXPECT_TRUE(ConnectionChannel::WaitForWorkers(10000));
  EXPECT_FALSE(ConnectionChannel::HasCurrent());
}

}  // namespace
}  // namespace VeskCloud
