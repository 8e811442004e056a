// The exports that start the client, connect it and set what it runs
// with: init, navigation server, content types, device, environment and
// log level.
#include <mutex>
#include <string>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/exports_support.h"
#include "chatcore/api/testing/client_reset.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/navi/navi_client.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/platform.h"
#include "chatcore/protocol/protocol_log.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;

namespace {

// initWithAppkey's once: set by the first init that succeeds.
std::mutex g_init_mu;
// A failed init leaves this false, so the next call tries again. ResetClient sets it back.
bool g_init_done = false;  // guarded by g_init_mu

}  // namespace

extern "C" {

// The result is 0 on each path: first init, repeated init and failed init alike. The host cannot
// tell them apart by it.
int32_t initWithAppkey(const char* app_key) {
  return Guard<int32_t>(0, "initWithAppkey", [&] {
    // Every call starts the socket library again, even once initialised.
    VeskCloud::os::StartSockets();
    // Held through the whole init, so two threads calling at once cannot both get past the flag
    // and attach the adapters twice.
    std::lock_guard<std::mutex> lock(g_init_mu);
    if (g_init_done) return 0;
    VeskIMLib& lib = VeskIMLib::Instance();
    // Returns before the log levels change and before the flag is set, which is what makes a retry
    // possible.
    if (!lib.init(Str(app_key))) return 0;
    Log(kLogDebug, kLibTag, "init success");
    SetLogThreshold(kInitLogThreshold);
    VeskCloud::SetProtocolLogLevel(kProtocolLogCodes);
    // Comes after init has succeeded and before the flag is set, so a finished init implies
    // attached adapters.
    AttachCallbackAdapters(lib);
    g_init_done = true;
    return 0;
  });
}

// The second argument is ignored, and null leaves the current server as it is. No client is
// needed, so this can come before init.
void setServerInfo(const char* navi_server, const char*) {
  GuardVoid("setServerInfo", [&] {
    if (navi_server != nullptr) VeskCloud::CNavigation::Instance().SetServer(navi_server);
  });
}

void registerMessage(const char* object_name, int32_t flags) {
  GuardVoid("registerMessage", [&] {
    if (object_name == nullptr) return;
    const std::string name = object_name;
    // The content class is registered whatever the engine part says.
    bool engine_part = true;
    // The limit counts bytes, not characters. An empty name is dropped altogether, while one that
    // is too long, or one given before the client exists, is still registered with engine_part
    // false.
    if (name.empty() || name.size() > kMaxObjectNameBytes) {
      Log(kLogError, kMessageTag, "P-reason-C;;;reg_msg;;;parameter invalid");
      if (name.empty()) return;
      engine_part = false;
    } else if (Lib() == nullptr) {
      Log(kLogError, kMessageTag, "P-reason-C;;;reg_msg;;;client uninitialized");
      engine_part = false;
    }
    ContentRegistry::shared().registerMessage(name, flags, {}, engine_part);
  });
}

// A null token or a missing client ends the call without a log line or a callback.
void connectWithToken(const char* token, const char* user_id) {
  GuardVoid("connectWithToken", [&] {
    VeskIMLib* lib = Lib();
    if (token == nullptr || lib == nullptr) return;
    lib->connectivity().connect(token, Str(user_id));
  });
}

void disconnect(void) {
  GuardVoid("disconnect", [&] {
    if (VeskIMLib* lib = Lib()) lib->connectivity().disconnect();
  });
}

int32_t getConnectionStatus(void) {
  VeskIMLib* lib = Lib();
  return lib != nullptr ? lib->connectivity().status() : kStatusDisconnected;
}

// The argument has no effect: the threshold becomes kDebugLogThreshold whatever the host passes.
// The protocol log then follows the threshold read back, with full output when it is 0 or lower
// and codes only above that.
void setDebugLevel(int32_t) {
  GuardVoid("setDebugLevel", [] {
    SetLogThreshold(kDebugLogThreshold);
    Log(kLogDebug, kLibTag, "debug level is %d", kDebugLogThreshold);
    VeskCloud::SetProtocolLogLevel(LogThreshold() <= 0 ? kProtocolLogAll : kProtocolLogCodes);
  });
}

void setDeviceId(const char* device_id) {
  GuardVoid("setDeviceId", [&] {
    if (device_id == nullptr) return;
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;set_deviceid;;;client uninitialized");
      return;
    }
    lib->engine()->SetDeviceId(device_id);
    // The engine gets the id on each call, but storage is written only when the value differs,
    // which saves a write when the host sets the same id at each start.
    if (GetPlatform().readStoredValue(kDeviceTokenKey) != device_id)
      GetPlatform().storeValue(kDeviceTokenKey, device_id);
  });
}

void setEnvironment(int32_t flag) {
  GuardVoid("setEnvironment", [&] {
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;set_environment;;;client uninitialized");
      return;
    }
    lib->engine()->SetEnvironmentFlag(flag != 0);
  });
}

// A missing client also yields 0, so only the log line separates that from an offset of zero.
int64_t getDeltaTime(void) {
  VeskIMLib* lib = Lib();
  if (lib == nullptr) {
    Log(kLogError, kLibTag, "P-reason-C;;;deltatime;;;client uninitialized");
    return 0;
  }
  return lib->engine()->clock_offset();
}

// Null and empty names are passed over and the remaining ones still get registered.
void registerCmdMessage(const char** object_names, int32_t count) {
  GuardVoid("registerCmdMessage", [&] {
    if (object_names == nullptr || count <= 0) return;
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;reg_cmd;;;client uninitialized");
      return;
    }
    for (int32_t i = 0; i < count; ++i)
      if (object_names[i] != nullptr && *object_names[i] != '\0')
        lib->types().RegisterCommandType(object_names[i]);
  });
}

}  // extern "C"

// ---- Tests only --------------------------------------------------------------------------

namespace VeskIM::testing {

// Takes the init mutex so that a reset cannot run in the middle of an init. The flag has to be
// cleared along with the client: if it stayed true, the next init would return early and the
// renewed client would never get its adapters.
void ResetClient() {
  std::lock_guard<std::mutex> lock(g_init_mu);
  ClearCallbacks();
  MessageStore::Instance().Close();
  VeskIMLib::RenewForTesting();
  SetLogThreshold(kLogError);
  VeskCloud::SetProtocolLogLevel(kProtocolLogAll);
  g_init_done = false;
}

}  // namespace VeskIM::testing
