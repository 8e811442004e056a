// The lifecycle interface every module of the client object implements, and
// the connection status listener interface.
//
// Threads: the slots are called on the thread that drives the lifecycle
// step (the caller of an export, or the engine's worker thread for the
// connected / not connected slots).
#pragma once

#include <cstdint>
#include <string>

namespace VeskIM {

class IModule {
 public:
  virtual ~IModule() = default;
  virtual void preInit() {}
  virtual void init(const std::string& /*appKey*/) {}
  virtual void unused() {}
  virtual void setCurrentUserId(const std::string& /*userId*/) {}
  virtual void onConnected() {}
  virtual void onNotConnected() {}
  virtual void onSignedOut() {}
  virtual void uninit() {}
};

class ConnectionStatusListener {
 public:
  virtual ~ConnectionStatusListener() = default;
  virtual void onStatus(int32_t status, const std::string& text) = 0;
};

}  // namespace VeskIM
