// The server loop's output: a peer that stops reading loses its link once its
// waiting output passes the limit, a peer that reads never does, and what is
// queued in one turn arrives whole and in order, paced or not.
#include "chatcore/protocol/testing/vmtp_loop.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"

namespace vmtploop {
namespace {

namespace os = VeskCloud::os;

constexpr std::size_t kLimit = 64 * 1024;
constexpr std::size_t kChunk = 4096;
constexpr int kWaitMs = 10000;

class Recorder : public Policy {
 public:
  void OnOpen(Session& s) override { opened = s.id(); }
  void OnPacket(Session&, VeskCloud::ReceivedPacket&) override {}
  void OnOutputOverflow(Session&, std::size_t queued) override { overflow_at = queued; }
  void OnClose(Session&) override { closed = true; }
  void OnAcceptPaused(int error, int) override {
    paused_error = error;
    ++pauses;
  }
  std::atomic<std::uint64_t> opened{0};
  std::atomic<int> paused_error{0};
  std::atomic<int> pauses{0};
  std::atomic<std::size_t> overflow_at{0};
  std::atomic<bool> closed{false};
};

class OutputLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.SetOutputLimit(kLimit);
    ASSERT_EQ(loop_.Listen("127.0.0.1", 0, 4), 0);
    ASSERT_TRUE(loop_.Start("loop-test"));
    ASSERT_EQ(os::ConnectWithTimeout("127.0.0.1", loop_.port(), 2000, &client_), 0);
    ASSERT_TRUE(WaitUntil([&] { return policy_.opened != 0; }));
  }
  void TearDown() override {
    loop_.Stop();
    os::CloseSocket(client_);
  }
  template <typename F>
  bool WaitUntil(F done) {
    const std::uint64_t end = os::MonotonicMs() + kWaitMs;
    while (!done()) {
      if (os::MonotonicMs() > end) return false;
      os::SleepMs(5);
    }
    return true;
  }
  // Queues `chunks` pieces on the loop thread in one action, so none of
  // them is written before the last is queued.
  void Queue(int chunks) {
    std::promise<void> queued;
    loop_.Post([&] {
      for (int i = 0; i < chunks; ++i) {
        if (Session* s = loop_.Find(policy_.opened)) loop_.SendBytes(*s, std::string(kChunk, 'x'));
      }
      queued.set_value();
    });
    queued.get_future().wait();
  }
  // Reads `n` bytes, or what comes before the end of the stream.
  std::size_t Read(std::size_t n, std::string* into = nullptr) {
    std::size_t got = 0;
    char buf[kChunk];
    while (got < n) {
      std::vector<os::PollEntry> e(1);
      e[0].socket = client_;
      e[0].want_read = true;
      int err = 0;
      if (os::WaitReady(e, kWaitMs, &err) <= 0) break;
      const long r = os::Recv(client_, buf, sizeof buf, &err);
      if (r <= 0) break;
      if (into != nullptr) into->append(buf, static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  Recorder policy_;
  VmtpLoop loop_{policy_};
  os::SocketHandle client_ = os::kInvalidSocket;
};

TEST_F(OutputLimitTest, APeerThatStopsReadingIsClosedOnceItsBacklogPassesTheLimit) {
  const int chunks = static_cast<int>(kLimit / kChunk) + 1;
  Queue(chunks);
  ASSERT_TRUE(WaitUntil([&] { return policy_.closed.load(); }));
  EXPECT_EQ(policy_.overflow_at, static_cast<std::size_t>(chunks) * kChunk);
  // Everything it had waiting went with the link: the peer reads the end.
  EXPECT_EQ(Read(kLimit + kChunk), 0u);
}

TEST_F(OutputLimitTest, APeerThatReadsKeepsItsLinkWhateverTheTotal) {
  const int chunks = static_cast<int>(kLimit / kChunk) / 2;
  for (int round = 0; round < 8; ++round) {  // four times the limit in all
    Queue(chunks);
    ASSERT_EQ(Read(static_cast<std::size_t>(chunks) * kChunk),
              static_cast<std::size_t>(chunks) * kChunk);
  }
  EXPECT_FALSE(policy_.closed);
  EXPECT_EQ(policy_.overflow_at, 0u);
}

TEST_F(OutputLimitTest, WhatOneTurnQueuesArrivesWholeAndInOrderPacedOrNot) {
  struct Piece {
    char fill;
    std::size_t size;
    Pace pace;
  };
  const Piece pieces[] = {
      {'a', 100, {}},
      {'b', 300, {}},
      {'c', 10, {3, 1}},  // trickled: three bytes a millisecond
      {'d', 70 * 1024 / 2, {}},
      {'e', 70 * 1024 / 2, {}},  // d and e together pass one joined write
      {'f', 5, {}},
  };
  std::string expected;
  for (const Piece& p : pieces) expected += std::string(p.size, p.fill);
  std::promise<void> queued;
  loop_.Post([&] {
    loop_.SetOutputLimit(2 * expected.size());  // on the loop's thread
    if (Session* s = loop_.Find(policy_.opened)) {
      for (const Piece& p : pieces) loop_.SendBytes(*s, std::string(p.size, p.fill), p.pace);
    }
    queued.set_value();
  });
  queued.get_future().wait();
  std::string got;
  ASSERT_EQ(Read(expected.size(), &got), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_FALSE(policy_.closed);
}

// Out of descriptors, the listener stays readable for a link it cannot take:
// the loop says so, stops watching it for a while instead of turning on it,
// and takes the waiting link once descriptors are back.
TEST(AcceptTest, OutOfDescriptorsPausesAcceptingAndTheWaitingLinkIsTakenLater) {
  Recorder policy;
  VmtpLoop loop{policy};
  ASSERT_EQ(loop.Listen("127.0.0.1", 0, 16), 0);
  ASSERT_TRUE(loop.Start("loop-test"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's own socket is made first: then no descriptor is left, so
  // the loop's accept is the one that fails.
  os::SocketHandle client = os::kInvalidSocket;
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int connected = os::ConnectWithTimeout("127.0.0.1", loop.port(), 2000, &client);
  const std::uint64_t end = os::MonotonicMs() + kWaitMs;
  while (policy.pauses == 0 && os::MonotonicMs() < end) os::SleepMs(5);
  const int pauses_seen = policy.pauses;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(pauses_seen, 1);
  EXPECT_EQ(policy.paused_error, EMFILE);
  while (policy.opened == 0 && os::MonotonicMs() < end) os::SleepMs(5);
  EXPECT_NE(policy.opened, 0u) << "the waiting link was never taken";
  loop.Stop();
  os::CloseSocket(client);
}

}  // namespace
}  // namespace vmtploop
