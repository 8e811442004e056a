// One chat client of bench_chat's private-message run, in a process of its
// own because the C interface holds one client per process. It signs in
// through libchatcore.so (dlopen, as the chat bridge loads it) and plays one
// role:
//
//   receive LIB NAVI TOKEN
//     prints "ready" once signed in, then writes one byte to descriptor 3 per
//     message the library delivers; ends when its standard input closes.
//   send LIB NAVI TOKEN TARGET MESSAGES SAMPLES
//     sends MESSAGES private messages to TARGET without waiting, reads one
//     byte per delivered message from descriptor 3 (the receiver's), then
//     sends SAMPLES messages one at a time for the latency; prints
//     "result SECONDS MEDIAN_US" (SECONDS 0: messages were lost) and ends.
//
// The library's console lines share standard output with these lines; the
// benchmark skips them.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/chat_bench_message.h"
#include "chatcore/api/testing/chatcore_loader.h"

namespace {

using chat_bench::Content;
using chat_bench::kPayloadBytes;
using chat_bench::kWaitMs;

using Clock = std::chrono::steady_clock;

constexpr int kNotifyFd = 3;
constexpr int kConnectWaitS = 30;
// The sign-in's own pull and settings requests finish before the first send,
// as the broker's subscription settles before its first publish.
constexpr int kSettleMs = 200;
constexpr int32_t kPrivate = 1;
constexpr const char* kText = "QX:TxtMsg";

std::mutex g_mu;
std::condition_variable g_cv;
int32_t g_status = -1;
std::atomic<int> g_acked{0};

void OnStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status = status;
  g_cv.notify_all();
}

// Runs on the library's worker thread, once per delivered message.
void OnMessage(const char*) {
  const char b = 1;
  if (write(kNotifyFd, &b, 1) < 0) return;
}

void OnSent(const char*, int32_t) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_acked.fetch_add(1);
  g_cv.notify_all();
}
void OnFailed(const char*, int32_t code) {
  std::fprintf(stderr, "chat_bench_client: a send failed with %d\n", code);
}

bool SignIn(VeskIM::testing::ChatcoreLib& lib, const char* navi, const char* token) {
  lib.initWithAppkey("k1");
  lib.setServerInfo(navi, "");
  lib.setConnectCallback(OnStatus);
  lib.connectWithToken(token, "");
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(kConnectWaitS), [] { return g_status == 0; });
}

bool ReadBytes(int fd, int n, int timeout_ms) {
  char buf[4096];
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    const ssize_t got = read(fd, buf, std::min<int>(n, sizeof buf));
    if (got <= 0) return false;
    n -= static_cast<int>(got);
  }
  return true;
}

int Receive(VeskIM::testing::ChatcoreLib& lib, char** args) {
  lib.setMessageCallback(OnMessage);
  if (!SignIn(lib, args[0], args[1])) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  lib.disconnect();
  return 0;
}

int Send(VeskIM::testing::ChatcoreLib& lib, char** args) {
  const char* target = args[2];
  const int messages = std::atoi(args[3]);
  const int samples = std::atoi(args[4]);
  if (!SignIn(lib, args[0], args[1])) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const std::string content = Content();
  std::string out(10240, '\0');
  auto send = [&] {
    lib.sendMessage(kPrivate, target, kText, content.c_str(), "", "", nullptr, OnSent, OnFailed,
                    out.data());
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) send();
  if (!ReadBytes(kNotifyFd, messages, kWaitMs)) {
    std::printf("result 0 0\n");
    std::fflush(stdout);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    const auto s0 = Clock::now();
    send();
    if (!ReadBytes(kNotifyFd, 1, kWaitMs)) break;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::printf("result %.9f %.3f\n", static_cast<int>(latencies.size()) == samples ? seconds : 0.0,
              median);
  std::fflush(stdout);
  // Signing out with acknowledgements outstanding would fail those sends.
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                  [&] { return g_acked.load() >= messages + samples; });
  }
  lib.disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  const bool receive = role == "receive" && argc == 5;
  const bool send = role == "send" && argc == 8;
  if (!receive && !send) {
    std::fprintf(stderr,
                 "usage: chat_bench_client receive LIB NAVI TOKEN\n"
                 "       chat_bench_client send LIB NAVI TOKEN TARGET MESSAGES SAMPLES\n");
    return 2;
  }
  VeskIM::testing::ChatcoreLib lib;
  if (!lib.Load(argv[2])) {
    std::fprintf(stderr, "chat_bench_client: %s\n", lib.error.c_str());
    return 1;
  }
  return receive ? Receive(lib, argv + 3) : Send(lib, argv + 3);
}
