#include "chatcore/api/connectivity_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/testing/fake_connect_port.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskIM {
namespace {

namespace rc = VeskCloud::rc;
using testing::FakeConnectPort;

class Recorder final : public ConnectionStatusListener {
 public:
  void onStatus(int32_t status, const std::string&) override { statuses.push_back(status); }
  std::vector<int32_t> statuses;
};

const VeskCloud::ServerAddress kServerA{"10.0.0.1", 8001};
const VeskCloud::ServerAddress kServerB{"10.0.0.2", 8002};

class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timers_.Enable();
    port_.record.servers = {kServerA, kServerB};
    module_.addStatusListener(&recorder_);
    port_.on_user = [this](const std::string& id) { module_.setCurrentUserId(id); };
  }

  // Connects with a fresh token; the engine connect is then pending.
  void StartConnect(const std::string& token = "tok") { module_.connect(token, "alice"); }

  // Brings the module to `status` through the events that produce it.
  void Reach(int32_t status) {
    StartConnect();
    ASSERT_EQ(module_.status(), kStatusConnecting);
    switch (status) {
      case kStatusConnecting:
        break;
      case kStatusConnected:
        module_.onConnectResult(rc::kOk, "");
        break;
      case kStatusSignedInElsewhere:
        module_.onConnectResult(rc::kOk, "");
        module_.onConnectionCode(rc::kKickedOtherSession, 0, "");
        break;
      case kStatusSignedOut:
        module_.onConnectResult(rc::kOk, "");
        module_.disconnect();
        break;
      case kStatusTokenIncorrect:
        module_.onConnectResult(rc::kBadCredentials, "");
        break;
      case kStatusDisconnected:
        module_.onConnectResult(rc::kOk, "");
        module_.onConnectionCode(rc::kSocketDisconnected, 0, "");
        break;
      default:
        FAIL() << "no path to " << status;
    }
    ASSERT_EQ(module_.status(), status);
    recorder_.statuses.clear();
  }

  TimerQueue timers_;
  FakeConnectPort port_;
  ConnectivityModule module_{&port_, &timers_};
  Recorder recorder_;
};

struct TransitionCase {
  const char* name;
  int32_t from;
  int32_t kind;  // kEventConnectCompleted or kEventConnectionException
  int code;
  int32_t want;
  bool token_cleared;
  bool reconnect_timer;
};

class TransitionTest : public ConnectivityTest,
                       public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionTest, StatusTokenAndReconnectTimer) {
  const TransitionCase& c = GetParam();
  Reach(c.from);
  if (c.kind == kEventConnectCompleted)
    module_.onConnectResult(c.code, "");
  else
    module_.onConnectionCode(c.code, 0, "");
  EXPECT_EQ(module_.status(), c.want);
  EXPECT_EQ(module_.token().empty(), c.token_cleared);
  EXPECT_EQ(module_.reconnectTimerId() != -1, c.reconnect_timer);
  // Every result is reported once, with the status it left.
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{c.want});
}

constexpr int32_t kResult = kEventConnectCompleted;
constexpr int32_t kException = kEventConnectionException;

INSTANTIATE_TEST_SUITE_P(
    Table, TransitionTest,
    ::testing::Values(
        TransitionCase{"connected", 10, kResult, rc::kOk, 0, false, false},
        TransitionCase{"network_unavailable", 10, kResult, rc::kNetworkUnavailable, 1, false, true},
        TransitionCase{"other_session_as_result_keeps_token", 10, kResult, rc::kKickedOtherSession,
                       6, false, false},
        TransitionCase{"other_session_as_exception_clears_token", 0, kException,
                       rc::kKickedOtherSession, 6, true, false},
        TransitionCase{"version_refused", 10, kResult, rc::kVersionIncorrect, 9, false, true},
        TransitionCase{"id_refused", 10, kResult, rc::kIdReject, 9, false, true},
        TransitionCase{"server_unavailable", 10, kResult, rc::kServerUnavailable, 9, false, true},
        TransitionCase{"not_authorized", 10, kResult, rc::kNotAuthorized, 9, false, true},
        TransitionCase{"package_invalid", 10, kResult, rc::kPackageNameInvalid, 9, false, true},
        TransitionCase{"app_blocked", 10, kResult, rc::kAppBlocked, 9, false, true},
        TransitionCase{"bad_token", 10, kResult, rc::kBadCredentials, 31004, true, false},
        TransitionCase{"user_blocked", 10, kResult, rc::kUserBlocked, 13, true, false},
        TransitionCase{"kicked_by_server", 0, kException, rc::kKickedByServer, 13, true, false},
        TransitionCase{"connect_pending", 10, kResult, rc::kConnectPending, 30015, false, true},
        TransitionCase{"no_resources", 10, kResult, rc::kSelectLoopFailed, 30018, false, false},
        TransitionCase{"link_lost", 0, kException, rc::kSocketDisconnected, 11, false, true},
        TransitionCase{"unlisted_code", 10, kResult, 12345, 11, false, true},
        TransitionCase{"no_engine_client", 10, kResult, rc::kNotInitialized, 11, false, true},
        TransitionCase{"late_success_after_disconnect", 12, kResult, rc::kOk, 12, true, false},
        TransitionCase{"signed_in_elsewhere_is_sticky", 6, kException, rc::kSocketDisconnected, 6,
                       true, false},
        TransitionCase{"bad_token_is_sticky", 31004, kResult, rc::kOk, 31004, true, false}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

TEST_F(ConnectivityTest, ConnectNavigatesReportsConnectingAndConnectsWithTheNaviServers) {
  StartConnect();
  EXPECT_EQ(port_.navigations, std::vector<bool>{false});
  ASSERT_EQ(port_.connects.size(), 1u);
  EXPECT_EQ(port_.connects[0].token, "tok");
  EXPECT_EQ(port_.connects[0].user_id, "alice");
  EXPECT_EQ(port_.connects[0].servers, (std::vector<VeskCloud::ServerAddress>{kServerA, kServerB}));
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusConnecting});
}

TEST_F(ConnectivityTest, SameTokenOnlyReportsTheCurrentStatus) {
  Reach(kStatusConnected);
  StartConnect("tok");
  EXPECT_EQ(port_.navigations.size(), 1u);
  EXPECT_EQ(port_.connects.size(), 1u);
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusConnected});
}

TEST_F(ConnectivityTest, BadTokenClearsItSoTheSameTokenConnectsAgain) {
  Reach(kStatusTokenIncorrect);
  StartConnect("tok");
  EXPECT_EQ(port_.navigations.size(), 2u);
  EXPECT_EQ(port_.connects.size(), 2u);
  EXPECT_EQ(module_.status(), kStatusConnecting);
}

TEST_F(ConnectivityTest, EmptyTokenDoesNothing) {
  module_.connect("", "alice");
  EXPECT_TRUE(port_.navigations.empty());
  EXPECT_EQ(module_.status(), kStatusDisconnected);
}

TEST_F(ConnectivityTest, RedirectRenavigatesWithoutReportingEight) {
  for (int code : {rc::kRedirect, rc::kConnectionRefused}) {
    SCOPED_TRACE(code);
    port_.navigations.clear();
    port_.connects.clear();
    module_.disconnect();
    StartConnect("tok" + std::to_string(code));
    recorder_.statuses.clear();
    port_.record.servers = {kServerB};
    module_.onConnectResult(code, "");
    EXPECT_EQ(port_.navigations, (std::vector<bool>{false, true}));
    ASSERT_EQ(port_.connects.size(), 2u);
    // The list was emptied, so the new navigation's servers are used.
    EXPECT_EQ(port_.connects[1].servers, std::vector<VeskCloud::ServerAddress>{kServerB});
    for (int32_t s : recorder_.statuses) EXPECT_NE(s, kStatusRenavigate);
    EXPECT_EQ(module_.status(), kStatusConnecting);
    port_.record.servers = {kServerA, kServerB};
  }
}

TEST_F(ConnectivityTest, ResetMovesTheCurrentServerBehindTheOthers) {
  StartConnect();
  module_.onConnectAttempt(kServerA, true);
  module_.onConnectResult(rc::kOk, "");
  module_.onConnectionCode(rc::kConnectionReset, 0, "");
  EXPECT_EQ(module_.status(), kStatusDisconnected);
  EXPECT_EQ(module_.servers(), (std::vector<VeskCloud::ServerAddress>{kServerB, kServerA}));
}

TEST_F(ConnectivityTest, ResetWithOneServerKeepsTheList) {
  port_.record.servers = {kServerA};
  StartConnect();
  module_.onConnectAttempt(kServerA, true);
  module_.onConnectResult(rc::kOk, "");
  module_.onConnectionCode(rc::kConnectionReset, 0, "");
  EXPECT_EQ(module_.servers(), std::vector<VeskCloud::ServerAddress>{kServerA});
}

TEST_F(ConnectivityTest, FailedAttemptOnTheHeadServerMovesIt) {
  StartConnect();
  module_.onConnectAttempt(kServerB, false);  // not the head: no change
  EXPECT_EQ(module_.servers(), (std::vector<VeskCloud::ServerAddress>{kServerA, kServerB}));
  module_.onConnectAttempt(kServerA, false);
  EXPECT_EQ(module_.servers(), (std::vector<VeskCloud::ServerAddress>{kServerB, kServerA}));
}

TEST_F(ConnectivityTest, NetworkBackWhileDisconnectedReconnectsAtOnce) {
  Reach(kStatusDisconnected);
  ASSERT_NE(module_.reconnectTimerId(), -1);
  const size_t before = port_.connects.size();
  module_.onNetworkChanged(true);
  EXPECT_EQ(port_.connects.size(), before + 1);
  EXPECT_EQ(module_.status(), kStatusConnecting);
  EXPECT_EQ(module_.reconnectTimerId(), -1);
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusDisconnected});
}

TEST_F(ConnectivityTest, NetworkLossWhileDisconnectedStaysDisconnected) {
  Reach(kStatusDisconnected);
  const size_t before = port_.connects.size();
  module_.onNetworkChanged(false);
  EXPECT_EQ(port_.connects.size(), before);
  EXPECT_EQ(module_.status(), kStatusDisconnected);
}

TEST_F(ConnectivityTest, NetworkChangeWhileSignedOutChangesNothing) {
  Reach(kStatusSignedOut);
  const size_t before = port_.connects.size();
  module_.onNetworkChanged(true);
  EXPECT_EQ(port_.connects.size(), before);
  EXPECT_EQ(module_.status(), kStatusSignedOut);
  EXPECT_TRUE(recorder_.statuses.empty());
}

TEST_F(ConnectivityTest, DisconnectReportsTwelveAndTellsTheEngine) {
  Reach(kStatusConnected);
  module_.disconnect();
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusSignedOut});
  EXPECT_EQ(port_.disconnects,
            std::vector<int>{VeskCloud::ToWire(VeskCloud::DisconnectReason::kByUser)});
  EXPECT_TRUE(module_.token().empty());
}

TEST_F(ConnectivityTest, NavigationFailureKeepsTokenAndReconnectsWithKnownServers) {
  port_.navi_code = rc::kNaviConnect;
  StartConnect();
  EXPECT_EQ(module_.status(), kStatusDisconnected);
  EXPECT_EQ(module_.token(), "tok");
  EXPECT_NE(module_.reconnectTimerId(), -1);
  EXPECT_TRUE(port_.connects.empty());
  // The timer's attempt does not navigate; it uses the last navigation's servers.
  module_.tryReconnect();
  EXPECT_EQ(port_.navigations.size(), 1u);
  ASSERT_EQ(port_.connects.size(), 1u);
  EXPECT_EQ(port_.connects[0].servers, (std::vector<VeskCloud::ServerAddress>{kServerA, kServerB}));
}

TEST_F(ConnectivityTest, NavigationFailureWithoutKnownServersEndsEachAttemptWithBadArgument) {
  port_.navi_code = rc::kNaviConnect;
  port_.record.servers.clear();
  StartConnect();
  module_.tryReconnect();
  EXPECT_TRUE(port_.connects.empty());
  EXPECT_EQ(module_.status(), kStatusDisconnected);
  EXPECT_NE(module_.reconnectTimerId(), -1);
}

TEST_F(ConnectivityTest, NavigationRefusalClearsTheToken) {
  port_.navi_code = rc::kBadCredentials;
  StartConnect();
  EXPECT_EQ(module_.status(), kStatusTokenIncorrect);
  EXPECT_TRUE(module_.token().empty());
  EXPECT_EQ(module_.reconnectTimerId(), -1);
}

TEST_F(ConnectivityTest, RefusalIsPassedToTheNextAttemptAndClearedByConnect) {
  StartConnect();
  module_.onConnectResult(rc::kNotAuthorized, "");
  EXPECT_TRUE(module_.lastConnectRefused());
  module_.tryReconnect();
  ASSERT_EQ(port_.connects.size(), 2u);
  EXPECT_TRUE(port_.connects[1].refused);
  StartConnect("other");
  EXPECT_FALSE(module_.lastConnectRefused());
}

TEST_F(ConnectivityTest, RemovedListenerIsNotCalled) {
  Recorder second;
  module_.addStatusListener(&second);
  module_.removeStatusListener(&recorder_);
  StartConnect();
  EXPECT_TRUE(recorder_.statuses.empty());
  EXPECT_EQ(second.statuses, std::vector<int32_t>{kStatusConnecting});
}

TEST_F(ConnectivityTest, ReconnectTimerFiresTheAttempt) {
  Reach(kStatusDisconnected);
  const size_t before = port_.connects.size();
  // Full scale: the attempt comes about five seconds after the loss.
  for (int i = 0; i < 80 && port_.ConnectCount() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(port_.ConnectCount(), before + 1);
  EXPECT_EQ(module_.status(), kStatusConnecting);
}

}  // namespace
}  // namespace VeskIM
