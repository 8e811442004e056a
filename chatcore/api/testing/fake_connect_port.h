// A scripted port for the connectivity module: navigation answers with a
// chosen code and record, connects are recorded and answered by the test.
// Navigate and Connect may be made to wait on a test's latch, so a test can
// act while another thread is inside them.
//
// Threads: any; every member is guarded by mu. Tests read the vectors
// directly only while no other thread can call the port (or through the
// accessors).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/api/connect_port.h"

namespace VeskIM::testing {

class FakeConnectPort final : public IConnectPort {
 public:
  struct ConnectCall {
    std::string token;
    std::vector<VeskCloud::ServerAddress> servers;
    std::string user_id;
    bool refused;
    bool stale;  // decided before the last disconnect: the engine drops it
  };

  int Navigate(const std::string&, bool renavigate) override {
    std::function<void()> hook;
    int code;
    {
      std::lock_guard<std::mutex> lock(mu);
      navigations.push_back(renavigate);
      hook = on_navigate;
      code = navi_code;
      if (code == 0 && !answer.empty()) record.servers = answer;
    }
    if (hook) hook();  // outside the lock: the hook may wait on the test
    return code;
  }
  VeskCloud::NaviRecord NaviResult() override {
    std::lock_guard<std::mutex> lock(mu);
    return record;
  }
  bool HasEngineClient() override { return has_client; }
  void ApplyDeviceInfo() override {}
  void ApplyEnvironment(bool) override {}
  uint64_t ConnectEpoch() override { return epoch.load(); }
  void Connect(const std::string& token, const std::vector<VeskCloud::ServerAddress>& servers,
               const std::string& user_id, bool, bool refused, uint64_t seen) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = on_connect;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mu);
    connects.push_back({token, servers, user_id, refused, seen != epoch.load()});
  }
  void Disconnect(int reason) override {
    epoch.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  void SetCurrentUser(const std::string& user_id) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      users.push_back(user_id);
      hook = on_user;
    }
    if (hook) hook(user_id);
  }

  size_t ConnectCount() {
    std::lock_guard<std::mutex> lock(mu);
    return connects.size();
  }
  size_t NavigationCount() {
    std::lock_guard<std::mutex> lock(mu);
    return navigations.size();
  }
  // Connects the engine would carry out (not dropped as stale).
  std::vector<ConnectCall> LiveConnects() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<ConnectCall> live;
    for (const ConnectCall& c : connects)
      if (!c.stale) live.push_back(c);
    return live;
  }

  std::mutex mu;
  int navi_code = 0;
  bool has_client = true;
  std::atomic<uint64_t> epoch{0};
  VeskCloud::NaviRecord record;
  // When not empty, a successful navigation puts these servers in the record.
  std::vector<VeskCloud::ServerAddress> answer;
  std::vector<bool> navigations;  // the re-navigation flag of each
  std::vector<ConnectCall> connects;
  std::vector<int> disconnects;
  std::vector<std::string> users;
  // The client object's part: hand the user to the modules.
  std::function<void(const std::string&)> on_user;
  // Run inside Navigate / Connect, outside mu.
  std::function<void()> on_navigate;
  std::function<void()> on_connect;
};

}  // namespace VeskIM::testing
