/*
 * Checks the connection state machine against a scripted port: the status it reaches, its
 * navigations and engine connects, and what listeners hear. The fixture plays the engine by
 * calling the module's report methods directly, so outside the thread tests a result can be read
 * right after the call. One table covers single transitions and another whole outages, with
 * tryReconnect() called in place of the timer. The last group holds the port in a hook on one
 * thread while another disconnects, brings a new token or runs the timer's work.
 */
#include "chatcore/api/connectivity_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/testing/fake_connect_port.h"
#include "chatcore/api/testing/watchdog.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskIM {
namespace {

using testing::Watchdog;

namespace rc = VeskCloud::rc;
using testing::FakeConnectPort;

// Keeps the statuses in the order they were reported and has no lock of its own. The thread tests
// read the vector only after joining their threads.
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
    // Plays the client object's part: the id given to the port comes back to the module, where
    // doConnect() picks it up. Without it "alice" would not reach the engine connect.
    port_.on_user = [this](const std::string& id) { module_.setCurrentUserId(id); };
  }

  // Connects with a fresh token; the engine connect is then pending.
  void StartConnect(const std::string& token = "tok") { module_.connect(token, "alice"); }

  // Brings the module to `status` through the events that produce it.
  void Reach(int32_t status) {
    // Goes through real events instead of setting a status, so token, servers and timer match it:
    // 11 comes with the token kept and the timer pending, 6 with the token cleared, because it
    // arrives as an exception. A failed ASSERT in here ends only this helper, not the calling
    // test.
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
    // Reports made on the way are dropped, so a test compares only what its own events cause.
    recorder_.statuses.clear();
  }

  TimerQueue timers_;
  FakeConnectPort port_;
  // Declared after the timers and the port, and so destroyed before them: the module's destructor
  // still cancels timers through its pointer.
  ConnectivityModule module_{&port_, &timers_};
  Recorder recorder_;
};

// One event applied to a status that Reach() has produced. The last two fields describe the state
// after the event, so a token already lost on the way to `from`, as with 12, counts as cleared.
struct TransitionCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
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

// Rows from 10 answer the first attempt, rows from 0 break a working connection. The two
// other_session rows belong together: the same code gives 6 both times but clears the token only
// as an exception. 12345 stands for a code mapCode() does not list and takes its default, 11. In
// the last three rows Reach() has already cleared the token, and neither a late success nor a
// socket loss may move the status.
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
  // The fake answers at once, so navigation, the report of 10 and the engine connect have all
  // happened when this returns. The single false among the navigations says it was not a
  // re-navigation.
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
  // Reach() connected with "tok" as well, so this finds its own token: the counts stay at one, and
  // status 0 is reported again.
  StartConnect("tok");
  EXPECT_EQ(port_.navigations.size(), 1u);
  EXPECT_EQ(port_.connects.size(), 1u);
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusConnected});
}

TEST_F(ConnectivityTest, BadTokenClearsItSoTheSameTokenConnectsAgain) {
  Reach(kStatusTokenIncorrect);
  // Status 31004 left the module without a token, so "tok" no longer counts as the same one and
  // the whole sequence runs a second time.
  StartConnect("tok");
  EXPECT_EQ(port_.navigations.size(), 2u);
  EXPECT_EQ(port_.connects.size(), 2u);
  EXPECT_EQ(module_.status(), kStatusConnecting);
}

TEST_F(ConnectivityTest, EmptyTokenDoesNothing) {
  // connect() returns before it touches the status, which is still the 11 set by the constructor.
  module_.connect("", "alice");
  EXPECT_TRUE(port_.navigations.empty());
  EXPECT_EQ(module_.status(), kStatusDisconnected);
}

TEST_F(ConnectivityTest, RedirectRenavigatesWithoutReportingEight) {
  // Both codes run in one fixture, so each round begins with a disconnect and a token of its own.
  // That ends the first round's streak; otherwise the second code would find its re-navigation
  // used up and give 11.
  for (int code : {rc::kRedirect, rc::kConnectionRefused}) {
    SCOPED_TRACE(code);
    port_.navigations.clear();
    port_.connects.clear();
    module_.disconnect();
    StartConnect("tok" + std::to_string(code));
    recorder_.statuses.clear();
    // From here on the navigation offers only B, so a second connect with {A, B} would show that
    // the old list had been kept.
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
  // Records A as the current server. The reset below names no server, so mapCode() moves the one
  // remembered here.
  module_.onConnectAttempt(kServerA, true);
  module_.onConnectResult(rc::kOk, "");
  module_.onConnectionCode(rc::kConnectionReset, 0, "");
  EXPECT_EQ(module_.status(), kStatusDisconnected);
  EXPECT_EQ(module_.servers(), (std::vector<VeskCloud::ServerAddress>{kServerB, kServerA}));
}

TEST_F(ConnectivityTest, ResetWithOneServerKeepsTheList) {
  // With a single server there is nothing to move it behind; it has to stay in the list so that
  // the next attempt can use it.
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
  // The 11 is reported again, but the new attempt's 10 is not: with servers known, tryReconnect()
  // goes straight to doConnect(), which raises no status event.
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusDisconnected});
}

TEST_F(ConnectivityTest, NetworkLossWhileDisconnectedStaysDisconnected) {
  Reach(kStatusDisconnected);
  const size_t before = port_.connects.size();
  // The loss also cancels the pending reconnect timer and starts no new one. The next attempt
  // comes from the network's return, the foreground or a new token.
  module_.onNetworkChanged(false);
  EXPECT_EQ(port_.connects.size(), before);
  EXPECT_EQ(module_.status(), kStatusDisconnected);
}

TEST_F(ConnectivityTest, NetworkChangeWhileSignedOutChangesNothing) {
  Reach(kStatusSignedOut);
  const size_t before = port_.connects.size();
  // Status 12 ends the event before anything is reported, and a returning network must not undo
  // the user's disconnect.
  module_.onNetworkChanged(true);
  EXPECT_EQ(port_.connects.size(), before);
  EXPECT_EQ(module_.status(), kStatusSignedOut);
  EXPECT_TRUE(recorder_.statuses.empty());
}

TEST_F(ConnectivityTest, DisconnectReportsTwelveAndTellsTheEngine) {
  Reach(kStatusConnected);
  // Sets 12 and clears the token before the engine hears of it, and causes a single report.
  module_.disconnect();
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusSignedOut});
  EXPECT_EQ(port_.disconnects,
            std::vector<int>{VeskCloud::ToWire(VeskCloud::DisconnectReason::kByUser)});
  EXPECT_TRUE(module_.token().empty());
}

TEST_F(ConnectivityTest, NavigationFailureKeepsTokenAndReconnectsWithKnownServers) {
  // The navigation fails, yet the fake's record still names A and B, as after an earlier answer.
  // tryReconnect() sees those servers and goes to the engine, so the navigation count stays at
  // one.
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
  // No server is known from the module's list or the record, so this attempt navigates again and
  // does not reach the engine. The navigation fails with the same code, which gives 11 and starts
  // the timer anew.
  module_.tryReconnect();
  EXPECT_TRUE(port_.connects.empty());
  EXPECT_EQ(module_.status(), kStatusDisconnected);
  EXPECT_NE(module_.reconnectTimerId(), -1);
}

TEST_F(ConnectivityTest, NavigationRefusalClearsTheToken) {
  // The navigation itself rejects the token. Its code runs through onConnectionCode() like an
  // engine exception and ends in 31004, a status that is not retried.
  port_.navi_code = rc::kBadCredentials;
  StartConnect();
  EXPECT_EQ(module_.status(), kStatusTokenIncorrect);
  EXPECT_TRUE(module_.token().empty());
  EXPECT_EQ(module_.reconnectTimerId(), -1);
}

TEST_F(ConnectivityTest, RefusalIsPassedToTheNextAttemptAndClearedByConnect) {
  StartConnect();
  // kNotAuthorized lies in the refusal range and sets the flag; the resulting status 9 is retried,
  // so the second connect carries it. The new token below resets it.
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
  // Shows that a report was made at all, so the first recorder's empty list means the removal
  // worked.
  EXPECT_EQ(second.statuses, std::vector<int32_t>{kStatusConnecting});
}

TEST_F(ConnectivityTest, ReconnectTimerFiresTheAttempt) {
  Reach(kStatusDisconnected);
  const size_t before = port_.connects.size();
  // Full scale: the attempt comes about five seconds after the loss.
  for (int i = 0; i < 80 && port_.ConnectCount() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives up after 80 waits of 100 ms, 8 seconds in all. The attempt sets status 10
  // before it calls the port, so once the connect is counted the status check below holds too.
  EXPECT_EQ(port_.ConnectCount(), before + 1);
  EXPECT_EQ(module_.status(), kStatusConnecting);
}

// ---- Outage sequences ---------------------------------------------------------

// One thing that happens to the module.
struct Step {
  enum Op { kResult, kException, kTimer, kToken, kDisconnect, kNaviUp, kNaviDown } op;
  int code = 0;            // kResult, kException, kNaviDown
  const char* token = "";  // kToken
};

Step Result(int code) { return {Step::kResult, code}; }
Step Exception(int code) { return {Step::kException, code}; }
Step Timer() { return {Step::kTimer}; }
Step Token(const char* token) { return {Step::kToken, 0, token}; }
Step Disconnect() { return {Step::kDisconnect}; }
// Navigation answers again, naming server A.
Step NaviUp() { return {Step::kNaviUp}; }
// Navigation fails with `code` and knows no server.
Step NaviDown(int code) { return {Step::kNaviDown, code}; }

std::vector<Step> Steps(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Appends whole copies, so Repeat(2, {Timer(), Result(x)}) is timer, result, timer, result: two
// reconnect periods, each with its answer.
std::vector<Step> Repeat(int times, const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), steps.begin(), steps.end());
  return out;
}
// Reported statuses as runs: {{10, 1}, {11, 3}} is 10, 11, 11, 11.
std::vector<int32_t> Runs(std::vector<std::pair<int32_t, int>> runs) {
  std::vector<int32_t> out;
  for (auto [status, n] : runs) out.insert(out.end(), n, status);
  return out;
}

// For cases that end with a Timer() step and its attempt in flight. tryReconnect() called by hand
// leaves the id of the timer started by the previous failure in place, so the id says nothing
// about the attempt.
constexpr int kUnchecked = -1;

// An outage played step by step. Status, counts and timer are compared once, after the last step,
// while the reports are compared in full and in order.
struct SequenceCase {
  const char* name;
  bool navi_down_at_start;  // the first navigation fails with 30005, no server known
  std::vector<Step> steps;  // after connect("tok", "alice")
  int32_t want_status;
  size_t want_navigations;  // the first included
  size_t want_connects;
  int want_timer;                      // 1 pending, 0 none, kUnchecked
  std::vector<int32_t> want_reported;  // after the first connect's own reports
};

class SequenceTest : public ConnectivityTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, NavigationsConnectsAndReports) {
  const SequenceCase& c = GetParam();
  // Has to be scripted before StartConnect(), whose own navigation is the one that fails. The 11
  // this causes is cleared with the other early reports.
  if (c.navi_down_at_start) {
    port_.navi_code = rc::kNaviConnect;
    port_.record.servers.clear();
  }
  StartConnect();
  recorder_.statuses.clear();
  for (const Step& step : c.steps) {
    switch (step.op) {
      case Step::kResult:
        module_.onConnectResult(step.code, "");
        break;
      case Step::kException:
        module_.onConnectionCode(step.code, 0, "");
        break;
      case Step::kTimer:
        // Does the timer's work at once, so a case with many periods need not wait some five
        // seconds for each.
        module_.tryReconnect();
        break;
      case Step::kToken:
        module_.connect(step.token, "alice");
        break;
      case Step::kDisconnect:
        module_.disconnect();
        break;
      case Step::kNaviUp:
        port_.navi_code = rc::kOk;
        // Set as the coming answer and not as the record. The record stays empty until somebody
        // navigates, so the next timer attempt still has to ask.
        port_.answer = {kServerA};
        break;
      case Step::kNaviDown:
        port_.navi_code = step.code;
        // The record is emptied along with the failure, or later attempts would use its servers
        // and never navigate.
        port_.record.servers.clear();
        break;
    }
  }
  EXPECT_EQ(module_.status(), c.want_status);
  EXPECT_EQ(port_.navigations.size(), c.want_navigations);
  EXPECT_EQ(port_.connects.size(), c.want_connects);
  if (c.want_timer != kUnchecked) {
    EXPECT_EQ(module_.reconnectTimerId() != -1, c.want_timer == 1);
  }
  EXPECT_EQ(recorder_.statuses, c.want_reported);
}

constexpr int kRefused = rc::kConnectionRefused;
constexpr int kMoved = rc::kRedirect;
constexpr int kNaviFail = rc::kNaviConnect;
constexpr int kN = kRenavigatePeriods;
// The first refusal uses the streak's re-navigation and reports 10; the second answers the connect
// made by it and leaves 11 with the timer pending. Together with the first connect that makes two
// navigations and two connects.
const std::vector<Step> kTwoRefusals = {Result(kRefused), Result(kRefused)};

// In renavigates_again_after_n_periods the count is 0 after the two refusals. Each Timer() adds
// one, and its refusal gives 11 until the count reaches kN, where the refusal navigates again.
// That makes 3 navigations and 2 + kN + 1 connects, and 1 + (kN - 1) = kN reports of 11 between
// the two 10s. The timer attempts' own 10 is not reported.
INSTANTIATE_TEST_SUITE_P(
    Outages, SequenceTest,
    ::testing::Values(
        // A refusing server: one re-navigation, then the 5 s timer alone.
        SequenceCase{"refusal_renavigates_once", false, {Result(kRefused)}, 10, 2, 2, 0, {10}},
        SequenceCase{"second_refusal_waits_for_the_timer", false, kTwoRefusals, 11, 2, 2, 1,
                     Runs({{10, 1}, {11, 1}})},
        SequenceCase{"redirect_is_a_refusal_too",
                     false,
                     {Result(kMoved), Exception(kMoved)},
                     11,
                     2,
                     2,
                     1,
                     Runs({{10, 1}, {11, 1}})},
        SequenceCase{"timer_attempts_do_not_navigate", false,
                     Steps({kTwoRefusals, Repeat(kN - 1, {Timer(), Result(kRefused)})}), 11, 2,
                     2 + kN - 1, 1, Runs({{10, 1}, {11, kN}})},
        SequenceCase{"renavigates_again_after_n_periods", false,
                     Steps({kTwoRefusals, Repeat(kN, {Timer(), Result(kRefused)})}), 10, 3,
                     2 + kN + 1, 0, Runs({{10, 1}, {11, kN}, {10, 1}})},
        SequenceCase{"streak_ends_when_connected",
                     false,
                     {Result(kRefused), Result(rc::kOk), Exception(kRefused)},
                     10,
                     3,
                     3,
                     0,
                     {10, 0, 10}},
        SequenceCase{"streak_ends_with_a_new_token",
                     false,
                     Steps({kTwoRefusals, {Token("tok2"), Result(kRefused)}}),
                     10,
                     4,
                     4,
                     0,
                     {10, 11, 10, 10}},
        // A navigation that failed is asked again by the reconnect attempts.
        SequenceCase{"failed_navigation_is_retried",
                     true,
                     {Timer(), NaviUp(), Timer()},
                     10,
                     3,
                     1,
                     kUnchecked,
                     {11, 10}},
        // A new token leaves a sticky status through 10.
        SequenceCase{"new_token_leaves_signed_out",
                     false,
                     {Result(rc::kOk), Disconnect(), NaviDown(kNaviFail), Token("tok2"), Timer()},
                     11,
                     3,
                     1,
                     1,
                     {0, 12, 11, 11}},
        SequenceCase{"new_token_leaves_token_incorrect",
                     false,
                     {Result(rc::kBadCredentials), NaviDown(kNaviFail), Token("tok2"), Timer(),
                      NaviUp(), Timer()},
                     10,
                     4,
                     2,
                     kUnchecked,
                     {31004, 11, 11, 10}},
        SequenceCase{"new_token_refused_by_navigation",
                     false,
                     {Result(rc::kOk), Disconnect(), NaviDown(rc::kBadCredentials), Token("tok2")},
                     31004,
                     2,
                     1,
                     0,
                     {0, 12, 31004}},
        SequenceCase{"same_token_while_signed_in_elsewhere_only_reports",
                     false,
                     {Result(rc::kKickedOtherSession), Token("tok")},
                     6,
                     1,
                     1,
                     0,
                     {6, 6}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// The store side of a refusal storm lives in the client object; here the
// attempts themselves are counted over a long outage.
TEST_F(ConnectivityTest, LongRefusalOutageNavigatesOncePerNPeriods) {
  StartConnect();
  const int periods = 5 * kN;
  // These two bring the streak to its resting point, with the re-navigation used and the period
  // count at 0, so each round of N below starts alike.
  module_.onConnectResult(kRefused, "");
  module_.onConnectResult(kRefused, "");
  for (int i = 0; i < periods; ++i) {
    module_.tryReconnect();  // the timer
    // Every attempt, a re-navigation's included, is refused; a storm would
    // keep the status at 10 for ever, so the answers per period are capped.
    for (int answers = 0; answers < 3 && module_.status() == kStatusConnecting; ++answers)
      module_.onConnectResult(kRefused, "");
  }
  // First navigation, the streak's own re-navigation, then one per N periods.
  EXPECT_EQ(port_.navigations.size(), 2u + periods / kN);
  // Each period makes one connect, and each Nth refusal adds another through its re-navigation.
  // With 5 * kN periods that is 2 + 5 * kN + 5 connects and 7 navigations.
  EXPECT_EQ(port_.connects.size(), 2u + periods + periods / kN);
}

// ---- Threads: disconnect and a second token against a connect in flight ----------

// A gate a port hook waits on until the test opens it.
class Latch {
 public:
  // Once open it stays open, so a Wait() that comes after Open() passes at once and the order of
  // the two threads does not matter.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before sleeping and after each wakeup, so neither an early Open()
    // nor a spurious wakeup misleads the waiter.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls with no time limit of its own; the tests that call it set up a Watchdog first.
template <class F>
void WaitUntil(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ConnectivityTest, DisconnectDuringNavigationWins) {
  Watchdog watchdog(std::chrono::seconds(30), "the test hung");
  Latch gate;
  port_.on_navigate = [&] { gate.Wait(); };
  std::thread caller([&] { StartConnect(); });
  // The disconnect must come after connect() has stored its token and generation. If it came
  // earlier, connect() would simply start a new sequence after it and end at 10.
  WaitUntil([&] { return port_.NavigationCount() == 1; });
  module_.disconnect();
  gate.Open();
  caller.join();
  EXPECT_EQ(module_.status(), kStatusSignedOut);
  // Just 12: the attempt had stored 10 but not reported it, and after the gate opens it finds a
  // changed generation and stops before the engine connect.
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusSignedOut});
  EXPECT_TRUE(port_.connects.empty());
}

TEST_F(ConnectivityTest, DisconnectBeforeTheEngineConnectWins) {
  Watchdog watchdog(std::chrono::seconds(30), "the test hung");
  Latch gate;
  // The status turns to connecting before the module reads the engine's
  // epoch: only the port's own entry says the connect is under way.
  std::atomic<bool> connect_reached{false};
  port_.on_connect = [&] {
    connect_reached = true;
    gate.Wait();
  };
  std::thread caller([&] { StartConnect(); });
  WaitUntil([&] { return connect_reached.load(); });
  ASSERT_EQ(module_.status(), kStatusConnecting);
  // Has to get through while the caller still sits inside the port's Connect(). If state_mu_ were
  // held across that call, this would block and the gate would never open.
  module_.disconnect();
  gate.Open();
  caller.join();
  // The connect reached the port, but with an epoch from before the
  // disconnect: the engine drops it.
  ASSERT_EQ(port_.connects.size(), 1u);
  EXPECT_TRUE(port_.connects[0].stale);
  EXPECT_EQ(module_.status(), kStatusSignedOut);
}

TEST_F(ConnectivityTest, DisconnectDuringTheTimersAttemptWins) {
  Watchdog watchdog(std::chrono::seconds(30), "the test hung");
  Reach(kStatusDisconnected);
  Latch gate;
  port_.on_connect = [&] { gate.Wait(); };
  const size_t before = port_.ConnectCount();
  std::thread timer([&] { module_.tryReconnect(); });
  // The status turns to 10 before the engine's epoch is read, so the disconnect may fall on either
  // side of doConnect()'s generation check. Either no connect is made or it carries an old epoch.
  WaitUntil([&] { return module_.status() == kStatusConnecting; });
  module_.disconnect();
  gate.Open();
  timer.join();
  // Only connects the engine would keep are counted, because a dropped one may or may not have
  // reached the port.
  EXPECT_EQ(port_.LiveConnects().size(), before);
  EXPECT_EQ(module_.status(), kStatusSignedOut);
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusSignedOut});
}

TEST_F(ConnectivityTest, NewTokenDuringReNavigationDropsTheStaleAttempt) {
  Watchdog watchdog(std::chrono::seconds(30), "the test hung");
  StartConnect("old");
  Latch gate;
  // The hook is installed after the first connect, so this starts counting at the re-navigation,
  // while the port's own NavigationCount() is already at one.
  std::atomic<int> navigations{0};
  // Only the re-navigation waits; the new token's navigation goes through.
  port_.on_navigate = [&] {
    if (++navigations == 1) gate.Wait();
  };
  std::thread worker([&] { module_.onConnectResult(kRefused, ""); });
  WaitUntil([&] { return port_.NavigationCount() == 2; });
  // Runs to its end on this thread while the worker is held: the third navigation passes the hook,
  // and the new token's connect goes out before the gate opens.
  module_.connect("new", "alice");
  gate.Open();
  worker.join();
  const std::vector<FakeConnectPort::ConnectCall> live = port_.LiveConnects();
  // One is the old token's first connect, the other the new token's. The held re-navigation wakes
  // to a changed generation and adds none.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].token, "old");
  EXPECT_EQ(live[1].token, "new");
  for (int32_t s : recorder_.statuses) EXPECT_NE(s, kStatusConnectPending);
  EXPECT_EQ(module_.status(), kStatusConnecting);
}

TEST_F(ConnectivityTest, TimerDuringANewTokensNavigationDoesNothing) {
  Watchdog watchdog(std::chrono::seconds(30), "the test hung");
  Reach(kStatusDisconnected);
  const size_t before = port_.ConnectCount();
  Latch gate;
  port_.on_navigate = [&] { gate.Wait(); };
  std::thread caller([&] { module_.connect("new", "alice"); });
  // Two counts the one made by Reach(), so the new token's navigation is now waiting at the gate
  // and status 10 is already stored.
  WaitUntil([&] { return port_.NavigationCount() == 2; });
  module_.tryReconnect();  // the old streak's timer
  gate.Open();
  caller.join();
  const std::vector<FakeConnectPort::ConnectCall> calls = port_.connects;
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().token, "new");
  // The single 10 comes from the new token's navigation. The timer's call found 10 in place, so it
  // neither navigated nor connected nor reported anything.
  EXPECT_EQ(recorder_.statuses, std::vector<int32_t>{kStatusConnecting});
}

}  // namespace
}  // namespace VeskIM
