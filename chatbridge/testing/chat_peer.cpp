// A second chat client for tests: a process of its own over libchatbridge.so
// (and so libchatcore.so) that signs in, sends messages and exits.
//
//   chat_peer APP_KEY TOKEN USER_ID TYPE TARGET OBJECT_NAME CONTENT [COUNT]
//
// The navigation URL comes from LUMORA_NAVI_URL, the data folder from
// APPDATA. Prints "sent <message JSON>" for each acknowledged message and
// exits 0 once all COUNT were acknowledged; 1 on a refusal or time-out.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "chatbridge/include/chatbridge.h"

namespace {

constexpr int32_t kStatusConnected = 0;
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_connected = false;
int g_acked = 0;
int g_failed = 0;

intptr_t onConnect(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (status == kStatusConnected) g_connected = true;
  g_cv.notify_all();
  return 0;
}
intptr_t onSent(const char* json, int32_t) {
  std::printf("sent %s\n", json);
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_acked;
  g_cv.notify_all();
  return 0;
}
intptr_t onFailed(const char* json, int32_t code) {
  std::fprintf(stderr, "chat_peer: send failed (%d): %s\n", code, json);
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_failed;
  g_cv.notify_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: chat_peer APP_KEY TOKEN USER_ID TYPE TARGET OBJECT_NAME CONTENT "
                 "[COUNT]\n");
    return kExitUsage;
  }
  const int32_t type = std::atoi(argv[4]);
  const int count = argc > 8 ? std::atoi(argv[8]) : 1;
  InitWithAppkey(argv[1]);
  SetConnectCallback(onConnect);
  SetSendSuccessCallback(onSent);
  SetSendFailureCallback(onFailed);
  ConnectWithToken(argv[2], argv[3]);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, kWaitLimit, [] { return g_connected; })) {
      std::fprintf(stderr, "chat_peer: not connected\n");
      return kExitFailed;
    }
  }
  std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
  for (int i = 0; i < count; ++i) {
    IMSendMessage(type, argv[5], argv[6], argv[7], "", "", buffer.data());
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool done = g_cv.wait_for(lock, kWaitLimit, [&] { return g_acked + g_failed >= count; });
  lock.unlock();
  Disconnect();
  return done && g_failed == 0 ? 0 : kExitFailed;
}
