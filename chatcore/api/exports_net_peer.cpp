// The second user of the exports' net test, in a process of its own: signs
// in through libchatcore.so (chatcore.dll), joins the room it is told, prints "ready", and
// answers what it receives:
//   "ping:X"  -> "echo:X" in the same conversation
//   "burst:N" -> after a pause, N messages "b0".."bN-1" to the sender
// It ends when its standard input closes.
// Usage: exports_net_peer LIB NAVI TOKEN ROOM
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "chatcore/api/testing/chatcore_loader.h"

namespace {

// Runs a scripted chat partner around one work queue. The library's message callback turns
// commands into queued work and the main loop takes items in order and does the sending, so the
// callback itself never sends. A mutex and condition variable guard the queue and the connection
// status. Sign-in and the room join must both succeed before "ready" is printed, and end of input
// queues the mark that stops the loop.
constexpr const char* kText = "QX:TxtMsg";
// Gives the sender time to go offline first: the net test disconnects after "burst:3" and sleeps 4
// s, so b0 to b2 go out 2.5 s in.
constexpr int kBurstPauseMs = 2500;

// A negative type is the end mark. A burst above 0 selects the numbered messages and leaves text
// unused.
struct Work {
  int32_t type;
  std::string target;
  std::string text;
  int burst;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<Work> g_work;
// Starts at -1 because 0 means connected, and main must not pass its wait before the first
// callback.
int32_t g_status = -1;

std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < json.size() && (isdigit(json[end]) || json[end] == '-')) ++end;
  return json.substr(at, end - at);
}

// Text after `marker` up to the next backslash or quote of the nested JSON.
std::string After(const std::string& json, const std::string& marker) {
  size_t at = json.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // The content is JSON inside JSON, so its closing quote arrives as a backslash and a quote:
  // ping:one\" yields "one".
  size_t end = at;
  while (end < json.size() && json[end] != '\\' && json[end] != '"') ++end;
  return json.substr(at, end - at);
}

void OnMessage(const char* json) {
  const std::string m = json;
  const int32_t type = std::stoi(Field(m, "conversationType"));
  std::string target = Field(m, "targetId");
  // In a type 1 conversation the answer must go to the sender; other types, such as the room, are
  // answered at the target.
  if (type == 1) target = Field(m, "senderUserId");
  Work w{type, target, {}, 0};
  const std::string ping = After(m, "ping:");
  const std::string burst = After(m, "burst:");
  if (!ping.empty())
    w.text = "echo:" + ping;
  else if (!burst.empty())
    w.burst = std::stoi(burst);
  else
    return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_work.push_back(w);
  g_cv.notify_all();
}

void OnStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status = status;
  g_cv.notify_all();
}

std::string TextJson(const std::string& text) { return "{\"content\":\"" + text + "\"}"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  VeskIM::testing::ChatcoreLib lib;
  if (!lib.Load(argv[1])) {
    std::fprintf(stderr, "peer: %s\n", lib.error.c_str());
    return 1;
  }
  lib.initWithAppkey("k1");
  lib.setServerInfo(argv[2], "");
  lib.setConnectCallback(OnStatus);
  lib.setMessageCallback(OnMessage);
  lib.connectWithToken(argv[3], "");
  {
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_status == 0; })) return 1;
  }
  // Static because lambdas passed as plain function pointers cannot capture a local.
  static std::atomic<int> joined{0};
  lib.joinChatroom(
      argv[4], 0, [](void*, int32_t) { joined = 1; }, [](int32_t) { joined = -1; });
  // Polls for at most 200 times 50 ms, about 10 s.
  for (int i = 0; i < 200 && joined == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (joined != 1) return 1;
  std::printf("ready\n");
  // Output to a pipe is usually buffered, so without the flush the waiting parent might not see
  // the line.
  std::fflush(stdout);

  std::thread stdin_watch([] {
    while (std::fgetc(stdin) != EOF) {
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_work.push_back({-1, {}, {}, 0});
    g_cv.notify_all();
  });
  std::string out(10240, '\0');
  for (;;) {
    Work w;
    {
      // The lock ends with this block, so callbacks can queue more work during the pause and the
      // sends.
      std::unique_lock<std::mutex> lock(g_mu);
      g_cv.wait(lock, [] { return !g_work.empty(); });
      w = g_work.front();
      g_work.pop_front();
    }
    if (w.type < 0) break;
    if (w.burst > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kBurstPauseMs));
      for (int i = 0; i < w.burst; ++i)
        lib.sendMessage(w.type, w.target.c_str(), kText, TextJson("b" + std::to_string(i)).c_str(),
                        "", "", nullptr, nullptr, nullptr, out.data());
    } else {
      lib.sendMessage(w.type, w.target.c_str(), kText, TextJson(w.text).c_str(), "", "", nullptr,
                      nullptr, nullptr, out.data());
    }
  }
  stdin_watch.join();
  lib.disconnect();
  return 0;
}
