// The chatroom exports, and the remote history that shares their answer
// form.
#include <cstring>
#include <string>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/exports_support.h"
#include "chatcore/api/message_module.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/model/list_serializers.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;
namespace rc = VeskCloud::rc;

extern "C" {

// Body of both join exports, which differ only in the existing flag. The pair is built before the
// client check so that a missing client is reported through the same path as an engine result.
// Both exports run under the guard name "joinChatroom".
static void JoinRoom(const char* room, int32_t count, bool existing, SuccessFn success,
                     ErrorFn error) {
  GuardVoid("joinChatroom", [&] {
    VeskIMLib* lib = Lib();
    auto pair = Pair(success, error);
    if (lib == nullptr) {
      pair(rc::kNotInitialized);
      return;
    }
    lib->messages().joinChatroom(Str(room), count, existing, pair);
  });
}

void joinChatroom(const char* room, int32_t count, SuccessFn success, ErrorFn error) {
  JoinRoom(room, count, false, success, error);
}

void joinExistChatRoom(const char* room, int32_t count, SuccessFn success, ErrorFn error) {
  JoinRoom(room, count, true, success, error);
}

void quitChatroom(const char* room, SuccessFn success, ErrorFn error) {
  GuardVoid("quitChatroom", [&] {
    VeskIMLib* lib = Lib();
    auto pair = Pair(success, error);
    if (lib == nullptr) {
      pair(rc::kNotInitialized);
      return;
    }
    lib->messages().quitChatroom(Str(room), pair);
  });
}

// Unlike the join exports, this one does not test Lib() itself. It hands error to RunCommand and
// builds the command inside the lambda.
void getChatroomInfo(const char* room, int32_t count, int32_t order, ChatroomInfoFn success,
                     ErrorFn error) {
  GuardVoid("getChatroomInfo", [&] {
    RunCommand(error, [&] {
      return std::make_unique<VeskCloud::CQueryChatroomInfoCommand>(
          Str(room), count, order,
          [success, error](int code, int32_t, const std::vector<VeskCloud::ChatroomMember>& ms) {
            // The code is tested before success is, so a host that passed no success function
            // still hears of a failure.
            if (code != rc::kOk) {
              if (error) error(code);
              return;
            }
            if (success == nullptr) return;
            // The engine's members are copied into flat C records. The array belongs to this call,
            // so the host must copy what it needs before success returns. For a room without
            // members the count is 0 and the pointer may be null, so the host has to go by the
            // count.
            std::vector<ChatroomMemberRecord> records(ms.size());
            for (size_t i = 0; i < ms.size(); ++i) {
              ChatroomMemberRecord& r = records[i];
              // Clears the whole record, so the bytes behind a short id and any padding are zero
              // when they cross the C boundary.
              std::memset(&r, 0, sizeof r);
              CopyOut(ms[i].user_id, r.user_id, sizeof r.user_id);
              r.join_time = ms[i].join_time;
            }
            success(records.data(), static_cast<int32_t>(records.size()));
          });
    });
  });
}

// Adapts the engine's history answer to MessageListFn, which has no place for an error code. A
// failed query therefore looks like an empty last page: the empty list with a more flag of 0. The
// listener holds the callback by value and so needs nothing from the export that made it.
static VeskCloud::GetRemoteHistoryMessageListener HistoryListener(MessageListFn callback) {
  return [callback](int code, const std::vector<VeskCloud::SyncedMessage>& ms, int64_t, bool more) {
    if (callback == nullptr) return;
    if (code != rc::kOk) {
      callback(EmptyMessages().c_str(), 0);
      return;
    }
    std::vector<Message> list;
    list.reserve(ms.size());
    // The messages keep the order in which the engine delivered them.
    for (const auto& m : ms) list.push_back(MessageModule::FromSynced(m));
    callback(serializeMessageList(list).c_str(), more ? 1 : 0);
  };
}

void getChatroomHistoryMessage(const char* room, int64_t time, int32_t count, int32_t order,
                               MessageListFn callback) {
  GuardVoid("getChatroomHistoryMessage", [&] {
    // There is no error function to tell about a missing client, so the callback gets the empty
    // list here. For the same reason RunCommand is given null.
    if (Lib() == nullptr) {
      if (callback) callback(EmptyMessages().c_str(), 0);
      return;
    }
    RunCommand(nullptr, [&] {
      return std::make_unique<VeskCloud::CChatroomHistoryCommand>(Str(room), time, count, order,
                                                                  HistoryListener(callback));
    });
  });
}

void getRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time, int32_t count,
                              MessageListFn callback) {
  GuardVoid("getRemoteHistoryMessages", [&] {
    if (Lib() == nullptr) {
      if (callback) callback(EmptyMessages().c_str(), 0);
      return;
    }
    RunCommand(nullptr, [&] {
      // The command takes the target before the type, the reverse of this export's own parameters.
      // Unlike the chatroom query it takes no order.
      return std::make_unique<VeskCloud::CHistoryCommand>(Str(target_id), type, time, count,
                                                          HistoryListener(callback));
    });
  });
}

}  // extern "C"
