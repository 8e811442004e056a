#include "chatcore/api/veskim_lib.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "chatcore/api/api_constants.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/navi/navi_client.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/platform.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_log.h"

namespace VeskIM {

namespace {
constexpr const char* kTag = "VeskIMLib";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Worker threads must be gone before the process's static objects are
// destroyed, or a late teardown touches destroyed locks.
constexpr uint64_t kExitWaitMs = 5000;
void StopWorkersAtExit() {
  if (VeskCloud::os::OtherThreadsEndedByProcessExit()) return;
  TimerQueue::Instance().Shutdown();
  VeskCloud::ConnectionChannel::ShutdownForExit(kExitWaitMs);
}

// The library's own threads, likewise (registered at start-up).
void StopOwnThreadsAtExit() {
  if (VeskCloud::os::OtherThreadsEndedByProcessExit()) return;
  TimerQueue::Instance().Shutdown();
  VeskIMLib::Instance().sync().StopPeriodic();
}

void ProtocolSink(const char* line, void* context) {
  static_cast<MessageModule*>(context)->onLogLine(line, kLogError);
}

// The store's lines are protocol lines of the same log, filtered alike: the
// chatty "P-reason" class needs the full level. They go to the log file
// only: the store writes them under its statement lock, which a log
// listener on another thread may be waiting for.
void StoreSink(const char* line, void*) {
  const int level = VeskCloud::ProtocolLogLevel();
  if (level <= 0) return;
  if (level < kProtocolLogAll && std::strncmp(line, "P-reason", 8) == 0) return;
  Log(kLogError, "protocol", "%s", line);
}
}  // namespace

// Navigation and the engine client for the connectivity module, and the
// engine's hooks back into the status layer and the store.
class VeskIMLib::Port final : public IConnectPort,
                              public VeskCloud::IUserStore,
                              public VeskCloud::IConnectionStatusListener,
                              public VeskCloud::IConnectionObserver {
 public:
  explicit Port(VeskIMLib* lib) : lib_(lib) {}

  int Navigate(const std::string& token, bool renavigate) override {
    return VeskCloud::CNavigation::Instance().Get(lib_->appKey(), token,
                                                  GetPlatform().getRootFolder(), renavigate);
  }
  VeskCloud::NaviRecord NaviResult() override {
    return VeskCloud::CNavigation::Instance().record();
  }
  bool HasEngineClient() override { return lib_->engine() != nullptr; }
  void ApplyDeviceInfo() override {
    std::string id, model, os, a, b;
    if (!GetPlatform().getDeviceInfo(id, model, os, a, b)) return;
    if (lib_->engine() == nullptr) {
      Log(kLogError, "ConnectivityModule", "P-reason-C;;;set_devinfo;;;client uninitialized");
      return;
    }
    lib_->engine_.SetDeviceInfo(id + "|" + model + "|" + os + "|" + a + "|" + b);
  }
  void ApplyEnvironment(bool flag) override { lib_->engine_.SetEnvironmentFlag(flag); }
  uint64_t ConnectEpoch() override { return lib_->engine_.disconnect_epoch(); }
  void Connect(const std::string& token, const std::vector<VeskCloud::ServerAddress>& servers,
               const std::string& user_id, bool account_pull, bool refused,
               uint64_t epoch) override {
    // Navigation's account-pull value decides, for this session, whether
    // type 7 and 8 messages need their account's record.
    lib_->sync().SetPublicServiceCheck(account_pull);
    MessageStore::Instance().SetAccountPull(account_pull);
    lib_->engine_.Connect(token, servers, user_id, &Port::OnConnectResult, this, account_pull,
                          refused, epoch);
    // Registered after the first channel exists, so it runs before the
    // channel layer's own statics are destroyed.
    // The zero wait makes the channel layer build its lazily made statics
    // now, so they are destroyed after the handler has run.
    static const bool registered =
        (VeskCloud::ConnectionChannel::WaitForWorkers(0), std::atexit(StopWorkersAtExit) == 0);
    (void)registered;
  }
  void Disconnect(int reason) override { lib_->engine_.Disconnect(reason); }
  void SetCurrentUser(const std::string& user_id) override { lib_->setCurrentUser(user_id); }

  // IUserStore. Every connect attempt asks; the store is opened once per
  // signed-in user, so a reconnect loop does not write to it.
  bool Open(const std::string& user_id, const std::string&) override {
    std::lock_guard<std::mutex> lock(store_mu_);
    if (user_id == opened_user_ && MessageStore::Instance().IsOpen()) return true;
    const bool ok =
        MessageStore::Instance().Open(lib_->engine_.local_path(), lib_->appKey(), user_id);
    opened_user_ = ok ? user_id : std::string();
    return ok;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(store_mu_);
    opened_user_.clear();
    MessageStore::Instance().Close();
  }
  // IConnectionStatusListener.
  void OnConnectionCode(int code, int detail, const std::string& text) override {
    lib_->connectivity().onConnectionCode(code, detail, text);
  }
  // IConnectionObserver.
  void OnStatistics(const VeskCloud::StatisticsRecord&) override {}
  void OnConnectAttempt(const VeskCloud::ServerAddress& server, bool success) override {
    lib_->connectivity().onConnectAttempt(server, success);
  }

 private:
  static void OnConnectResult(int code, const char*, int, int, const char* extra, void* ctx) {
    static_cast<Port*>(ctx)->lib_->connectivity().onConnectResult(code, extra ? extra : "");
  }
  VeskIMLib* lib_;
  std::mutex store_mu_;      // guards opened_user_; held over the store's open and close
  std::string opened_user_;  // the user whose store this port opened
};

namespace {
// The instance; replaced only by RenewForTesting.
std::atomic<VeskIMLib*>& Current() {
  static std::atomic<VeskIMLib*> lib{nullptr};
  return lib;
}
}  // namespace

VeskIMLib& VeskIMLib::Instance() {
  static const bool made =
      (Current().store(new VeskIMLib()), true);  // lives until the process ends
  (void)made;
  return *Current().load(std::memory_order_acquire);
}

void VeskIMLib::RenewForTesting() {
  VeskIMLib& old = Instance();
  if (old.initialised()) {
    old.connectivity().disconnect();
    old.sync().StopPeriodic();
    old.port_->Close();
  }
  // The engine's threads may still hold pointers into the old object.
  static std::vector<VeskIMLib*>* retired = new std::vector<VeskIMLib*>();
  retired->push_back(&old);
  ContentRegistry::shared().setProtocolRegistrar({});
  VeskCloud::SetProtocolLogSink(nullptr, nullptr);
  Current().store(new VeskIMLib(), std::memory_order_release);
}

VeskIMLib::VeskIMLib() {
  context_.sender = &sender_;
  context_.store = &MessageStore::Instance();
  context_.client = &engine_;
  context_.types = &types_;
  context_.now_ms = WallMs;
  context_.searchable = [](const std::string& object_name, const std::string& content) {
    std::unique_ptr<MessageContent> c = getMessageContentByObjName(object_name, content);
    return c ? c->getSearchableWord() : std::string();
  };
  context_.schema_loaded = [] { return VeskCloud::LoadPayloadSchema(); };
  sync_ = std::make_unique<VeskCloud::CMessageSync>(&context_);
  context_.sync = sync_.get();
  port_ = std::make_unique<Port>(this);
  connectivity_ = std::make_unique<ConnectivityModule>(port_.get(), &TimerQueue::Instance());
  messages_ = std::make_unique<MessageModule>(&context_, &registry_);
  modules_ = {connectivity_.get(), messages_.get(), &storage_};
  connectivity_->setModules(modules_);
}

std::string VeskIMLib::appKey() {
  std::lock_guard<std::mutex> lock(init_mu_);
  return app_key_;
}

void VeskIMLib::setCurrentUser(const std::string& userId) {
  GetPlatform().setCurrentUser(userId);
  for (IModule* m : modules_) m->setCurrentUserId(userId);
}

bool VeskIMLib::init(const std::string& appKey) {
  std::lock_guard<std::mutex> lock(init_mu_);
  if (appKey.empty()) {
    Log(kLogWarning, kTag, "appkey is empty");
    return false;
  }
  if (!app_key_.empty()) {
    Log(kLogError, kTag, "inited with appkey(%s)", app_key_.c_str());
    return false;
  }
  app_key_ = appKey;
  Platform& platform = GetPlatform();
  platform.init(appKey);
  TimerQueue::Instance().Enable();

  const std::string root = platform.getRootFolder();
  const std::string device = platform.readStoredValue(kDeviceTokenKey);
  engine_.Init(appKey, platform.getClientName(), device, root);
  VeskCloud::EngineHooks hooks;
  hooks.store = port_.get();
  hooks.session = sync_.get();
  hooks.status = port_.get();
  hooks.observer = port_.get();
  hooks.messages = sync_.get();
  engine_.SetHooks(hooks);
  VeskCloud::LoadPayloadSchema();

  for (IModule* m : modules_) m->preInit();
  for (IModule* m : modules_) m->init(appKey);
  sync_->SetListener(messages_.get());
  sync_->SetStatusListener([this](const std::string& status, const std::string& user) {
    messages_->onUserStatus(user, status);
  });
  VeskCloud::SetProtocolLogSink(&ProtocolSink, messages_.get());
  SetStoreLogSink(&StoreSink, nullptr);
  // The registrar first, so the built-in types reach the engine too.
  ContentRegistry::shared().setProtocolRegistrar([this](const std::string& name, int32_t flags) {
    types_.RegisterFlags(name, flags);
    if ((flags & kContentCounted) != 0) types_.RegisterUnreadBearing(name);
  });
  ContentRegistry::shared().addBuiltInFactories();
  sync_->StartPeriodic();
  static const bool stop_registered = std::atexit(StopOwnThreadsAtExit) == 0;
  (void)stop_registered;
  initialised_ = true;
  return true;
}

}  // namespace VeskIM
