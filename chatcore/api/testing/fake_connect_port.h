// A scripted port for the connectivity module: navigation answers with a
// chosen code and record, connects are recorded and answered by the test.
//
// Threads: the test's thread, except Connect, which the timer thread may
// call (use ConnectCount while a timer is pending).
#pragma once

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
  };

  int Navigate(const std::string&, bool renavigate) override {
    navigations.push_back(renavigate);
    return navi_code;
  }
  VeskCloud::NaviRecord NaviResult() override { return record; }
  bool HasEngineClient() override { return has_client; }
  void ApplyDeviceInfo() override {}
  void ApplyEnvironment(bool) override {}
  void Connect(const std::string& token, const std::vector<VeskCloud::ServerAddress>& servers,
               const std::string& user_id, bool, bool refused) override {
    std::lock_guard<std::mutex> lock(mu);
    connects.push_back({token, servers, user_id, refused});
  }
  void Disconnect(int reason) override { disconnects.push_back(reason); }
  void SetCurrentUser(const std::string& user_id) override {
    users.push_back(user_id);
    if (on_user) on_user(user_id);
  }

  // For a test that waits on the timer thread's connect.
  size_t ConnectCount() {
    std::lock_guard<std::mutex> lock(mu);
    return connects.size();
  }

  std::mutex mu;  // guards connects against the timer thread
  int navi_code = 0;
  bool has_client = true;
  VeskCloud::NaviRecord record;
  std::vector<bool> navigations;  // the re-navigation flag of each
  std::vector<ConnectCall> connects;
  std::vector<int> disconnects;
  std::vector<std::string> users;
  // The client object's part: hand the user to the modules.
  std::function<void(const std::string&)> on_user;
};

}  // namespace VeskIM::testing
