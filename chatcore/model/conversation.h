// A conversation as listed to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "chatcore/model/message.h"
#include "chatcore/model/serializable_object.h"

namespace VeskIM {

class Conversation : public SerializableObject {
 public:
  Conversation() = default;
  // Copies are deep (the latest message's content is cloned); moves are
  // cheap, so lists of conversations grow without cloning.
  Conversation(const Conversation&) = default;
  Conversation& operator=(const Conversation&) = default;
  Conversation(Conversation&&) noexcept = default;
  Conversation& operator=(Conversation&&) noexcept = default;

  // The empty text (not "{}") when targetId is empty.
  std::string serialize() const override;
  // Reads only "targetId" and "conversationType".
  void unserialize(const std::string& json) override;
  ~Conversation() override = default;

  std::int32_t conversationType = 0;
  std::string targetId;
  bool isTop = false;
  bool isHidden = false;
  bool isBlocked = false;
  std::string draft;
  std::string title;
  std::int32_t unreadCount = 0;
  bool hasUnreadMention = false;
  Message latestMsg;
  // Matching messages; filled only by the search operations.
  std::int32_t matchCount = 0;
};

}  // namespace VeskIM
