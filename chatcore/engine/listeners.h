// What each command reports to the caller. An empty function means nobody
// listens; the command still runs and cleans up.
//
// Threads: called once, on the thread that finished the command (the
// connection's worker thread, or the caller's for failures before sending).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/engine/synced_message.h"

namespace VeskCloud {

// (code, message UID or empty, time in ms or 0).
using GeneralPublicAckListener = std::function<void(int, const std::string&, int64_t)>;
// (code, status number).
using GetStatusAckListener = std::function<void(int, int32_t)>;
// (code, token / URL / key; empty on error).
using GetTokenListener = std::function<void(int, const std::string&)>;
// (ids joined with "\n", code).
using GetBlacklistListener = std::function<void(const std::string&, int)>;

struct ChatroomMember {
  std::string user_id;
  int64_t join_time = 0;
};
// (code, total member count, members).
using GetChatroomInfoListener =
    std::function<void(int, int32_t, const std::vector<ChatroomMember>&)>;
// (code, messages, the answer's sync time, has more).
using GetRemoteHistoryMessageListener =
    std::function<void(int, const std::vector<SyncedMessage>&, int64_t, bool)>;
// (code, start time text, period).
using PushSettingListener = std::function<void(int, const std::string&, int32_t)>;
// (code, message UID, time in ms).
using SendMessageCallback = std::function<void(int, const std::string&, int64_t)>;

}  // namespace VeskCloud
