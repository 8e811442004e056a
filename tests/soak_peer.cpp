// One user of the fault soak, in a process of its own: signs in through
// libchatcore's exports and turns commands on standard input into sends, and
// everything the library reports into lines on standard output, each with
// the steady clock (shared by the processes of one machine):
//   in:  "send SEQ"  a text "soak:ME:SEQ" to the other user
//        "report"    the stored conversation, the unread total, then "end"
//   out: "status S T", "queued SEQ ID T", "sent SEQ CODE T", "failed SEQ CODE T",
//        "recv SENDER SEQ ID T"; after "report": "row DIR STATUS SENDER SEQ ID"...,
//        "unread N", "end"
// It ends when its standard input closes.
// Usage: soak_peer LIB NAVI TOKEN ME OTHER
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/api/testing/chatcore_loader.h"

namespace {

constexpr const char* kText = "QX:TxtMsg";
constexpr size_t kRecordBytes = 10240;

std::mutex g_out_mu;

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  size_t end = at;
  while (end < json.size() && (isdigit(static_cast<unsigned char>(json[end])) || json[end] == '-'))
    ++end;
  return json.substr(at, end - at);
}

// "SENDER SEQ" of a soak text inside a message's JSON; empty when none.
std::string SoakKey(const std::string& json) {
  size_t at = json.find("soak:");
  if (at == std::string::npos) return {};
  at += 5;
  const size_t colon = json.find(':', at);
  if (colon == std::string::npos) return {};
  size_t end = colon + 1;
  while (end < json.size() && isdigit(static_cast<unsigned char>(json[end]))) ++end;
  return json.substr(at, colon - at) + " " + json.substr(colon + 1, end - colon - 1);
}

std::string Seq(const std::string& json) {
  const std::string key = SoakKey(json);
  return key.substr(key.find(' ') + 1);
}

void OnStatus(int32_t status) {
  Print("status " + std::to_string(status) + " " + std::to_string(SteadyMs()));
}

void OnMessage(const char* json) {
  const std::string m = json;
  const std::string key = SoakKey(m);
  if (key.empty()) return;
  Print("recv " + key + " " + Field(m, "messageId") + " " + std::to_string(SteadyMs()));
}

void OnSent(const char* json, int32_t code) {
  Print("sent " + Seq(json) + " " + std::to_string(code) + " " + std::to_string(SteadyMs()));
}

void OnFailed(const char* json, int32_t code) {
  Print("failed " + Seq(json) + " " + std::to_string(code) + " " + std::to_string(SteadyMs()));
}

// Every stored message of the conversation, one "row" line each.
void Report(VeskIM::testing::ChatcoreLib& lib, const std::string& other) {
  const size_t need = lib.getHistoryMessagesN(1, other.c_str(), 0, 1 << 30, "", 1, nullptr, 0);
  std::string list(need, '\0');
  lib.getHistoryMessagesN(1, other.c_str(), 0, 1 << 30, "", 1, list.data(), list.size());
  // Each record is a JSON text inside the list's JSON: one level of escapes
  // comes off, then every record starts at "conversationType".
  std::string plain;
  for (size_t i = 0; i < list.size() && list[i] != '\0'; ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) ++i;
    plain.push_back(list[i]);
  }
  list = plain;
  size_t at = 0;
  while ((at = list.find("{\"conversationType\"", at)) != std::string::npos) {
    size_t next = list.find("{\"conversationType\"", at + 1);
    const std::string m =
        list.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const std::string key = SoakKey(m);
    if (!key.empty())
      Print("row " + Field(m, "direction") + " " + Field(m, "status") + " " + key + " " +
            Field(m, "messageId"));
    at = next;
  }
  const int32_t types[] = {1};
  Print("unread " + std::to_string(lib.getTotalUnreadCount(types, 1)));
  Print("end");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  // The library prints its lines without flushing: line buffering hands each
  // to the driver when it is written, so the time the driver reads it is true.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  VeskIM::testing::ChatcoreLib lib;
  if (!lib.Load(argv[1])) {
    std::fprintf(stderr, "soak_peer: %s\n", lib.error.c_str());
    return 1;
  }
  const std::string me = argv[4], other = argv[5];
  lib.initWithAppkey("k1");
  // The library's own lines (pushes, notifications, pulls and their answers)
  // show what a late message waited for.
  lib.setDebugLevel(0);
  lib.setServerInfo(argv[2], "");
  lib.setConnectCallback(OnStatus);
  lib.setMessageCallback(OnMessage);
  lib.connectWithToken(argv[3], "");
  std::string out(kRecordBytes, '\0');
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string cmd = line;
    while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
    if (cmd.rfind("send ", 0) == 0) {
      const std::string seq = cmd.substr(5);
      const std::string content = "{\"content\":\"soak:" + me + ":" + seq + "\"}";
      out.assign(kRecordBytes, '\0');
      lib.sendMessage(1, other.c_str(), kText, content.c_str(), "", "", nullptr, OnSent, OnFailed,
                      out.data());
      Print("queued " + seq + " " + Field(out.c_str(), "messageId") + " " +
            std::to_string(SteadyMs()));
    } else if (cmd == "report") {
      Report(lib, other);
    }
  }
  lib.disconnect();
  return 0;
}
