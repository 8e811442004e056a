// What every file of the C exports shares: the exception guard, the engine
// command launcher, the string and buffer helpers, and the registry of the
// C callbacks set through the exports. Internal to chatcore/api; nothing
// here leaves the library.
//
// Threads: every helper may be called on any thread, as the exports are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/api/chatcore_api.h"
#include "chatcore/api/veskim_lib.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/platform/log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskIM::exports_internal {

inline constexpr const char* kStorageTag = "Storage";
inline constexpr const char* kMessageTag = "MessageModule";
inline constexpr const char* kLibTag = "QXIMLog";

// The serialised empty lists, made once for the process.
const std::string& EmptyMessages();
const std::string& EmptyConversations();
const std::string& EmptyValues();
const std::string& EmptyAccounts();

std::string Str(const char* s);
bool TargetOk(const std::string& t);

// Copies `text` into out[0, capacity): at most capacity - 1 bytes and a zero.
size_t CopyOut(const std::string& text, char* out, size_t capacity);

std::vector<int32_t> Types(const int32_t* types, int32_t count);

inline uint8_t Flag(bool b) { return b ? 1 : 0; }

// Runs `body`; an exception is logged with `what` and gives `fallback`.
template <class R, class F>
R Guard(R fallback, const char* what, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    Log(kLogError, kLibTag, "%s failed: %s", what, e.what());
  } catch (...) {
    Log(kLogError, kLibTag, "%s failed", what);
  }
  return fallback;
}

template <class F>
void GuardVoid(const char* what, F&& body) {
  Guard(0, what, [&] {
    body();
    return 0;
  });
}

// The client object once initialised, else null.
VeskIMLib* Lib();

// The store, or null (logged with the caller's tag) when it is not open.
MessageStore* Store(const char* tag);

VeskCloud::ResultListener Pair(SuccessFn success, ErrorFn error);

// Launches the command made by `make` (a std::unique_ptr to it) when the
// engine client exists; otherwise the error function hears 33001.
template <class Make>
void RunCommand(ErrorFn error, Make&& make) {
  VeskIMLib* lib = Lib();
  if (lib == nullptr) {
    if (error) error(VeskCloud::rc::kNotInitialized);
    return;
  }
  VeskCloud::LaunchCommand(lib->context(), make());
}

// ---- The registered C callbacks ----------------------------------------------------

// Hands the client's listener lists the adapters that call the registered
// C callbacks. Once per client object, by the init that succeeds.
void AttachCallbackAdapters(VeskIMLib& lib);

// Forgets every registered C callback (tests only).
void ClearCallbacks();

}  // namespace VeskIM::exports_internal
