// What the connectivity module needs from the layers below: navigation, the
// engine client's connect and disconnect, and the client object's user
// change. The product's port talks to the real navigation and engine; tests
// give a scripted one.
//
// Threads: called from the connectivity module on the caller's thread, the
// engine's worker thread or the timer thread; implementations must be
// thread-safe. Navigate blocks for the whole exchange.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chatcore/protocol/navi_record.h"

namespace VeskIM {

class IConnectPort {
 public:
  virtual ~IConnectPort() = default;
  // 0 when the navigation record is filled, else the navigation's code.
  virtual int Navigate(const std::string& token, bool renavigate) = 0;
  // A copy of the last navigation answer.
  virtual VeskCloud::NaviRecord NaviResult() = 0;
  virtual bool HasEngineClient() = 0;
  // Hands the platform's device description to the engine, when it has one.
  virtual void ApplyDeviceInfo() = 0;
  virtual void ApplyEnvironment(bool flag) = 0;
  // The engine's disconnect count. A Connect given an older value than the
  // engine's current one is dropped without a result: a disconnect came
  // after the attempt was decided.
  virtual uint64_t ConnectEpoch() = 0;
  // Starts a connect; its result arrives through
  // ConnectivityModule::onConnectResult, possibly before this returns.
  virtual void Connect(const std::string& token,
                       const std::vector<VeskCloud::ServerAddress>& servers,
                       const std::string& user_id, bool account_pull, bool refused,
                       uint64_t epoch) = 0;
  virtual void Disconnect(int reason) = 0;
  // The client object gives the user id to the platform and every module.
  virtual void SetCurrentUser(const std::string& user_id) = 0;
};

}  // namespace VeskIM
