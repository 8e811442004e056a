// The exports that run one engine command and answer through the general
// pair or a typed success function: blacklist, message blockers, push
// settings, tokens and user status.
#include <algorithm>
#include <string>
#include <vector>

#include "chatcore/api/exports_support.h"
#include "chatcore/engine/query_commands.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;
namespace rc = VeskCloud::rc;
using VeskCloud::SimpleArgs;
using VeskCloud::SimpleRequest;

extern "C" {

// Both outcomes reach the host through the pair. The command's listener also receives a second
// number, which the lambda drops because the pair takes only the code.
void clearRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time,
                                SuccessFn success, ErrorFn error) {
  GuardVoid("clearRemoteHistoryMessages", [&] {
    auto pair = Pair(success, error);
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CCleanHistoryCommand>(
          Str(target_id), type, time, [pair](int code, int32_t) { pair(code); });
    });
  });
}

void addToBlacklist(const char* user_id, SuccessFn success, ErrorFn error) {
  GuardVoid("addToBlacklist", [&] {
    RunCommand(error, [&] {
      // This is the pattern for the requests that answer with a bare code: the request value picks
      // the operation, SimpleArgs carries the inputs it needs, and the pair turns the code into a
      // success or error call. Fields not named in SimpleArgs keep their defaults.
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kAddBlacklist, SimpleArgs{.text = Str(user_id)}, Pair(success, error));
    });
  });
}

void removeFromBlacklist(const char* user_id, SuccessFn success, ErrorFn error) {
  GuardVoid("removeFromBlacklist", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kRemoveBlacklist, SimpleArgs{.text = Str(user_id)}, Pair(success, error));
    });
  });
}

// Turns the engine's newline-separated ids into a semicolon-separated list with a count. "a\nb\nc"
// becomes "a;b;c", which has two separators, so n is 3. An empty answer needs its own case,
// because adding one to zero separators would report one id. The count relies on separators
// standing only between ids. Note that this listener type gets the text first and the code second,
// the other way round from the rest.
static VeskCloud::GetBlacklistListener IdListListener(TextCountSuccessFn success, ErrorFn error) {
  return [success, error](const std::string& ids, int code) {
    if (code != rc::kOk) {
      if (error) error(code);
      return;
    }
    if (success == nullptr) return;
    // The engine's text is const, so the replacement works on a copy. That copy dies with this
    // call, and the host must not keep the pointer.
    std::string joined = ids;
    std::replace(joined.begin(), joined.end(), '\n', ';');
    const int32_t n = joined.empty()
                          ? 0
                          : static_cast<int32_t>(std::count(joined.begin(), joined.end(), ';')) + 1;
    success(joined.c_str(), n);
  };
}

void getBlacklist(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("getBlacklist", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CIdListCommand>(SimpleRequest::kBlacklist, SimpleArgs{},
                                                         IdListListener(success, error));
    });
  });
}

// The answer has the same form as getBlacklist, ids joined by semicolons plus their count. Only
// the request value differs.
void getMessageBlockers(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("getMessageBlockers", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CIdListCommand>(
          SimpleRequest::kMessageBlockers, SimpleArgs{}, IdListListener(success, error));
    });
  });
}

// Calls at most one of the two functions. A null function means that its outcome goes unreported,
// and a failure never falls through to success.
static VeskCloud::GetStatusAckListener StatusListener(StatusSuccessFn success, ErrorFn error) {
  return [success, error](int code, int32_t status) {
    if (code != rc::kOk) {
      if (error) error(code);
    } else if (success) {
      success(status);
    }
  };
}

// The status number is handed on as the engine gave it, without being mapped to other values.
void getBlacklistStatus(const char* user_id, StatusSuccessFn success, ErrorFn error) {
  GuardVoid("getBlacklistStatus", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CBlacklistStatusCommand>(Str(user_id),
                                                                  StatusListener(success, error));
    });
  });
}

void getMessageBlockerStatus(const char* id, StatusSuccessFn success, ErrorFn error) {
  GuardVoid("getMessageBlockerStatus", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CGetMessageBlockerStatusCommand>(
          Str(id), StatusListener(success, error));
    });
  });
}

void addMessageBlocker(const char* id, int32_t period, SuccessFn success, ErrorFn error) {
  GuardVoid("addMessageBlocker", [&] {
    RunCommand(error, [&] {
      // The period travels in the general number field, unchanged and without a range check here.
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kAddMessageBlocker, SimpleArgs{.text = Str(id), .number = period},
          Pair(success, error));
    });
  });
}

void removeMessageBlocker(const char* id, SuccessFn success, ErrorFn error) {
  GuardVoid("removeMessageBlocker", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kRemoveMessageBlocker, SimpleArgs{.text = Str(id)}, Pair(success, error));
    });
  });
}

// Reading and writing this setting share one command class. The fourth argument is false here and
// true in setConversationNotificationStatus, and it must stay so or the query would go out as a
// change.
void getConversationNotificationStatus(int32_t type, const char* target_id,
                                       ByteStatusSuccessFn success, ErrorFn error) {
  GuardVoid("getConversationNotificationStatus", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CBlockPushCommand>(
          Str(target_id), type, false, false, [success, error](int code, int32_t status) {
            if (code != rc::kOk) {
              if (error) error(code);
            } else if (success) {
              // The host's type has one byte, so only the low 8 bits survive: 1 stays 1, while 256
              // would arrive as 0.
              success(static_cast<uint8_t>(status));
            }
          });
    });
  });
}

// The status is reduced to a flag, so 1 and 2 send the same request and only 0 sends the opposite
// one. The pair is captured by value, which keeps the listener independent of this function's
// locals.
void setConversationNotificationStatus(int32_t type, const char* target_id, uint8_t status,
                                       SuccessFn success, ErrorFn error) {
  GuardVoid("setConversationNotificationStatus", [&] {
    auto pair = Pair(success, error);
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CBlockPushCommand>(
          Str(target_id), type, status != 0, true, [pair](int code, int32_t) { pair(code); });
    });
  });
}

// Shared by the exports whose answer is one string. The pointer given to success belongs to the
// engine's string and is good only during the call.
static VeskCloud::GetTokenListener TextListener(TextSuccessFn success, ErrorFn error) {
  return [success, error](int code, const std::string& text) {
    if (code != rc::kOk) {
      if (error) error(code);
    } else if (success) {
      success(text.c_str());
    }
  };
}

void getUploadToken(int32_t media_type, TextSuccessFn success, ErrorFn error) {
  GuardVoid("getUploadToken", [&] {
    RunCommand(error, [&] {
      // The media type is the only input and goes into the number field; both text fields stay at
      // their defaults.
      return std::make_unique<VeskCloud::CTextAnswerCommand>(SimpleRequest::kUploadToken,
                                                             SimpleArgs{.number = media_type},
                                                             TextListener(success, error));
    });
  });
}

// Has the same shape as getVoIPKey: first goes into text, second into second and type into number.
// The request value alone tells the two apart, so it must be right when one is copied from the
// other.
void getDownloadUrl(int32_t type, const char* first, const char* second, TextSuccessFn success,
                    ErrorFn error) {
  GuardVoid("getDownloadUrl", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CTextAnswerCommand>(
          SimpleRequest::kDownloadUrl,
          SimpleArgs{.text = Str(first), .second = Str(second), .number = type},
          TextListener(success, error));
    });
  });
}

void getVoIPKey(int32_t type, const char* first, const char* second, TextSuccessFn success,
                ErrorFn error) {
  GuardVoid("getVoIPKey", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CTextAnswerCommand>(
          SimpleRequest::kVoipKey,
          SimpleArgs{.text = Str(first), .second = Str(second), .number = type},
          TextListener(success, error));
    });
  });
}

// The status comes back as text, although setUserStatus sends it as a number. The two therefore
// use different command classes and listeners.
void getUserStatus(const char* user_id, TextSuccessFn success, ErrorFn error) {
  GuardVoid("getUserStatus", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CTextAnswerCommand>(SimpleRequest::kUserStatus,
                                                             SimpleArgs{.text = Str(user_id)},
                                                             TextListener(success, error));
    });
  });
}

void setUserStatus(int32_t status, SuccessFn success, ErrorFn error) {
  GuardVoid("setUserStatus", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kSetUserStatus, SimpleArgs{.number = status}, Pair(success, error));
    });
  });
}

// Null entries are skipped rather than ending the list, so {"a", null, "b"} with a count of 3
// subscribes to two ids. A null array, or a count of 0 or less, gives an empty list, and the
// command is still started with it.
void subscribeUserStatus(const char** user_ids, int32_t count, SuccessFn success, ErrorFn error) {
  GuardVoid("subscribeUserStatus", [&] {
    // The ids are copied into strings of our own before the command is built, so it does not hold
    // on to the host's array.
    std::vector<std::string> ids;
    if (user_ids != nullptr)
      for (int32_t i = 0; i < count; ++i)
        if (user_ids[i] != nullptr) ids.emplace_back(user_ids[i]);
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CSimpleStatusCommand>(
          SimpleRequest::kSubscribeUserStatus, SimpleArgs{.ids = ids}, Pair(success, error));
    });
  });
}

// Reuses the text-and-count callback type, but the number is the period that belongs to the start
// text and not a count of items.
void queryPushSetting(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("queryPushSetting", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CQueryPushSettingCommand>(
          [success, error](int code, const std::string& start, int32_t period) {
            if (code != rc::kOk) {
              if (error) error(code);
            } else if (success) {
              success(start.c_str(), period);
            }
          });
    });
  });
}

}  // extern "C"
