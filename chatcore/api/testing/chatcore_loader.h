// Loads libchatcore.so with dlopen and resolves the exports the net tests
// and the benchmark use, so they drive the library only as a C caller would.
//
// Threads: Load once on the owner's thread; the pointers are then read-only.
#pragma once

#include <dlfcn.h>

#include <string>

#include "chatcore/api/chatcore_api.h"

namespace VeskIM::testing {

struct ChatcoreLib {
#define CHATCORE_FN(name) decltype(&::name) name = nullptr;
#define CHATCORE_FNS(X)                                                                          \
  X(initWithAppkey)                                                                              \
  X(setServerInfo) X(setConnectCallback) X(setMessageCallback) X(connectWithToken) X(disconnect) \
      X(getConnectionStatus) X(sendMessage) X(getHistoryMessagesN) X(getConversationListN)       \
          X(getTotalUnreadCount) X(clearUnreadCount) X(getUnreadCount) X(deleteMessages)         \
              X(removeConversation) X(recallMessage) X(saveTextMessageDraft)                     \
                  X(getTextMessageDraftN) X(searchConversationByContentN) X(joinChatroom)        \
                      X(quitChatroom) X(addToBlacklist) X(removeFromBlacklist)                   \
                          X(getBlacklistStatus) X(getMessageByIdN) X(setDebugLevel)
  CHATCORE_FNS(CHATCORE_FN)
#undef CHATCORE_FN

  void* handle = nullptr;
  std::string error;

  bool Load(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = dlerror();
      return false;
    }
#define CHATCORE_SYM(name)                                       \
  name = reinterpret_cast<decltype(name)>(dlsym(handle, #name)); \
  if (name == nullptr) {                                         \
    error = "missing export " #name;                             \
    return false;                                                \
  }
    CHATCORE_FNS(CHATCORE_SYM)
#undef CHATCORE_SYM
    return true;
  }
#undef CHATCORE_FNS
};

}  // namespace VeskIM::testing
