// Loads libchatcore.so with dlopen (chatcore.dll with LoadLibrary) and
// resolves the exports the net tests and the benchmark use, so they drive
// the library only as a C caller would.
//
// Threads: Load once on the owner's thread; the pointers are then read-only.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "chatcore/api/chatcore_api.h"

namespace VeskIM::testing {

// One pointer per export, null until Load resolves it. Nothing here closes the handle, so the
// pointers do not depend on this object's lifetime.
struct ChatcoreLib {
  // The type comes from the declaration in chatcore_api.h, so a changed signature is followed at
  // compile time. decltype does not evaluate its operand, so this creates no link dependency on
  // the library. The leading :: selects the global function rather than the member of the same
  // name.
  decltype(&::initWithAppkey) initWithAppkey = nullptr;
  decltype(&::setServerInfo) setServerInfo = nullptr;
  decltype(&::setConnectCallback) setConnectCallback = nullptr;
  decltype(&::setMessageCallback) setMessageCallback = nullptr;
  decltype(&::connectWithToken) connectWithToken = nullptr;
  decltype(&::disconnect) disconnect = nullptr;
  decltype(&::getConnectionStatus) getConnectionStatus = nullptr;
  decltype(&::sendMessage) sendMessage = nullptr;
  decltype(&::getHistoryMessagesN) getHistoryMessagesN = nullptr;
  decltype(&::getConversationListN) getConversationListN = nullptr;
  decltype(&::getTotalUnreadCount) getTotalUnreadCount = nullptr;
  decltype(&::clearUnreadCount) clearUnreadCount = nullptr;
  decltype(&::getUnreadCount) getUnreadCount = nullptr;
  decltype(&::deleteMessages) deleteMessages = nullptr;
  decltype(&::removeConversation) removeConversation = nullptr;
  decltype(&::recallMessage) recallMessage = nullptr;
  decltype(&::saveTextMessageDraft) saveTextMessageDraft = nullptr;
  decltype(&::getTextMessageDraftN) getTextMessageDraftN = nullptr;
  decltype(&::searchConversationByContentN) searchConversationByContentN = nullptr;
  decltype(&::joinChatroom) joinChatroom = nullptr;
  decltype(&::quitChatroom) quitChatroom = nullptr;
  decltype(&::addToBlacklist) addToBlacklist = nullptr;
  decltype(&::removeFromBlacklist) removeFromBlacklist = nullptr;
  decltype(&::getBlacklistStatus) getBlacklistStatus = nullptr;
  decltype(&::getMessageByIdN) getMessageByIdN = nullptr;
  decltype(&::setDebugLevel) setDebugLevel = nullptr;

  // An HMODULE on Windows and a dlopen handle elsewhere, kept as void* so the member has one type
  // on both.
  void* handle = nullptr;
  // Set by the step that fails; read it only after Load returns false.
  std::string error;

  // Returns true only when the library opened and every listed export was found. The && chain
  // stops at the first missing name, so `error` names that one, the pointers after it keep their
  // earlier value, and `handle` stays set.
  bool Load(const std::string& path) {
#ifdef _WIN32
    // LoadLibrary wants the system's own separators.
    std::string native = path;
    // For example, "out/chatcore.dll" becomes "out\chatcore.dll". The error text below keeps the
    // path as the caller gave it.
    for (char& c : native) c = c == '/' ? '\\' : c;
    handle = reinterpret_cast<void*>(LoadLibraryA(native.c_str()));
    if (handle == nullptr) {
      error = path + ": LoadLibrary failed with error " + std::to_string(GetLastError());
      return false;
    }
#else
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_LOCAL keeps
    // the library's symbols out of the lookup for libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // Read right after the failed dlopen, when dlerror returns a message; it returns null when
      // there is no new error, and a std::string cannot be assigned from null.
      error = dlerror();
      return false;
    }
#endif
    return Resolve(&initWithAppkey, "initWithAppkey") && Resolve(&setServerInfo, "setServerInfo") &&
           Resolve(&setConnectCallback, "setConnectCallback") &&
           Resolve(&setMessageCallback, "setMessageCallback") &&
           Resolve(&connectWithToken, "connectWithToken") && Resolve(&disconnect, "disconnect") &&
           Resolve(&getConnectionStatus, "getConnectionStatus") &&
           Resolve(&sendMessage, "sendMessage") &&
           Resolve(&getHistoryMessagesN, "getHistoryMessagesN") &&
           Resolve(&getConversationListN, "getConversationListN") &&
           Resolve(&getTotalUnreadCount, "getTotalUnreadCount") &&
           Resolve(&clearUnreadCount, "clearUnreadCount") &&
           Resolve(&getUnreadCount, "getUnreadCount") &&
           Resolve(&deleteMessages, "deleteMessages") &&
           Resolve(&removeConversation, "removeConversation") &&
           Resolve(&recallMessage, "recallMessage") &&
           Resolve(&saveTextMessageDraft, "saveTextMessageDraft") &&
           Resolve(&getTextMessageDraftN, "getTextMessageDraftN") &&
           Resolve(&searchConversationByContentN, "searchConversationByContentN") &&
           Resolve(&joinChatroom, "joinChatroom") && Resolve(&quitChatroom, "quitChatroom") &&
           Resolve(&addToBlacklist, "addToBlacklist") &&
           Resolve(&removeFromBlacklist, "removeFromBlacklist") &&
           Resolve(&getBlacklistStatus, "getBlacklistStatus") &&
           Resolve(&getMessageByIdN, "getMessageByIdN") && Resolve(&setDebugLevel, "setDebugLevel");
  }

 private:
  // F is deduced from the member, so the raw address is cast to that export's own pointer type.
  // The compiler cannot check that `name` belongs to `fn`, so the two must be kept matching by
  // hand when an export is added.
  template <class F>
  bool Resolve(F* fn, const char* name) {
#ifdef _WIN32
    // Through void*: a direct cast from FARPROC draws -Wcast-function-type.
    *fn = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
    *fn = reinterpret_cast<F>(dlsym(handle, name));
#endif
    if (*fn == nullptr) error = std::string("missing export ") + name;
    return *fn != nullptr;
  }
};

}  // namespace VeskIM::testing
