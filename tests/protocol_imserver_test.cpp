// The client's connection lifecycle against tools/imserver, driven through
// its stdin fault switches.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/protocol_log.h"
#include "testing/imserver_process.h"

namespace VeskCloud {
namespace {

struct Box {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> items;  // code, text
  void Put(int code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    items.emplace_back(code, std::move(text));
    cv.notify_all();
  }
  // Counts everything put so far, not just new items, so a result that arrived before the call
  // satisfies it at once; false means fewer than `n` came within `ms`.
  bool Wait(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return items.size() >= n; });
  }
  std::pair<int, std::string> At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return items.at(i);
  }
};

class Status : public IConnectionStatusListener {
 public:
  void OnConnectionCode(int code, int, const std::string& text) override { box.Put(code, text); }
  Box box;
};

// Records an answer's size in place of its bytes: the length is kept until OnResult puts it in the
// box as text, so the payload has to come first, and an answer without one reads "0". The box must
// outlive the command.
class Command : public ICallback {
 public:
  explicit Command(Box* box) : box_(box) {}
  void OnAnswerPayload(const uint8_t*, size_t len) override { bytes_ = len; }
  void OnResult(int code, const std::string&) override { box_->Put(code, std::to_string(bytes_)); }

 private:
  Box* box_;
  size_t bytes_ = 0;
};

void OnResult(int code, const char* user_id, int, int, const char*, void* box) {
  static_cast<Box*>(box)->Put(code, user_id);
}

class ImServerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start({}, &error)) << error;
    ASSERT_TRUE(folder_.valid());
    client_.Init("k1", "lumora", "dev-9", folder_.path());
    EngineHooks hooks;
    hooks.status = &status_;
    client_.SetHooks(hooks);
  }
  void TearDown() override {
    // The link goes down before the server, and the workers are waited for while the boxes they
    // may still write to exist. The reset keeps the shared ConnectCallback instance from carrying
    // state into the next set-up.
    client_.Disconnect(3);
    server_.Stop();
    EXPECT_TRUE(ConnectionChannel::WaitForWorkers(20000));
    ConnectCallback::Instance().Reset();
  }
  // Gives the first result in `results_`, or -1 with an empty text when none came in 15 s. A
  // second call in one test needs `results_` cleared first, or it returns the old result.
  std::pair<int, std::string> Connect() {
    client_.Connect("t-alice", {{"127.0.0.1", server_.vmtp_port()}}, "", &OnResult, &results_,
                    false, false);
    EXPECT_TRUE(results_.Wait(1, 15000));
    return results_.items.empty() ? std::pair<int, std::string>{-1, ""} : results_.At(0);
  }

  testing::TempFolder folder_{"imsrv"};
  lumora::testing::ImServerProcess server_;
  CEngineClient client_;
  Status status_;
  Box results_;
  Box commands_;
};

TEST_F(ImServerConnection, ConnectsWithAesAndReceivesALargeAnswerWhole) {
  ASSERT_TRUE(server_.Command("cipher on"));
  ASSERT_TRUE(server_.Command("big-queryack"));
  const auto r = Connect();
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, "alice");
  ConnectionChannel::Query("qryHisMsg", "bob", nullptr, 0, std::make_unique<Command>(&commands_));
  ASSERT_TRUE(commands_.Wait(1, 30000));
  EXPECT_EQ(commands_.At(0).first, 0);
  // The text is the byte count stored by Command, so this checks that over 102400 bytes came in
  // one payload.
  EXPECT_GT(std::atoi(commands_.At(0).second.c_str()), 100 * 1024);
}

TEST_F(ImServerConnection, RefusalAndServerEndsAreReportedByCode) {
  ASSERT_TRUE(server_.Command("refuse 4"));
  EXPECT_EQ(Connect().first, 31004);
  // Running the fixture's cycle by hand gives the second half a new server process, started
  // without the refusal; the framework's own TearDown then ends that one. Without the clear,
  // Connect would return the earlier 31004.
  TearDown();
  results_.items.clear();

  SetUp();
  ASSERT_EQ(Connect().first, 0);
  ASSERT_TRUE(server_.Command("disconnect 1 kicked"));
  ASSERT_TRUE(status_.box.Wait(1, 5000));
  EXPECT_EQ(status_.box.At(0).first, 31010);
  EXPECT_EQ(status_.box.At(0).second, "kicked");
}

TEST_F(ImServerConnection, ClosedLinkGives30011) {
  ASSERT_EQ(Connect().first, 0);
  ASSERT_TRUE(server_.Command("close"));
  // The connect result is already in, so the lost link is awaited on the status listener.
  ASSERT_TRUE(status_.box.Wait(1, 5000));
  EXPECT_EQ(status_.box.At(0).first, 30011);
}

}  // namespace
}  // namespace VeskCloud
