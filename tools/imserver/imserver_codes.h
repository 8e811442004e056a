// Statuses the service answers with, beside 0 (success). The client passes
// any of them through to its listeners unchanged, except where its own rules
// read 1 as a "no" (blacklist, block and blocker queries).
#pragma once

#include <cstdint>

namespace imserver {

inline constexpr std::uint16_t kStatusOk = 0;
// The answer to a yes/no query: "no" for the blacklist query, "yes" for the
// notification-block and message-blocker queries.
inline constexpr std::uint16_t kStatusQueryOther = 1;
// A request payload that does not decode as the topic's message.
inline constexpr std::uint16_t kStatusBadRequest = 400;
// The recipient has the sender in its blacklist; nothing is stored or sent.
inline constexpr std::uint16_t kStatusRejectedByBlacklist = 405;
// A recall of a message that does not exist or that the caller did not send.
inline constexpr std::uint16_t kStatusRecallRefused = 25101;
// A chatroom request for a room that does not exist (join-existing).
inline constexpr std::uint16_t kStatusChatroomNotFound = 23410;
// A chatroom message or pull from someone who has not joined the room.
inline constexpr std::uint16_t kStatusNotInChatroom = 23406;

}  // namespace imserver
