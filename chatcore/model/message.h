// A chat message and the enumerations that describe it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chatcore/model/message_content.h"
#include "chatcore/model/serializable_object.h"

namespace VeskIM {

enum ConversationType : std::int32_t {
  kConversationPrivate = 1,
  kConversationDiscussion = 2,
  kConversationGroup = 3,
  kConversationChatroom = 4,
  kConversationCustomerService = 5,
  kConversationSystem = 6,  // received only
  kConversationPublicService = 7,
  kConversationAppPublicService = 8,
};

enum MessageDirection : std::int32_t {
  kDirectionSend = 1,     // sent by this user
  kDirectionReceive = 2,  // received
};

enum SentStatus : std::int32_t {
  kSentSending = 10,
  kSentFailed = 20,
  kSentSent = 30,
  kSentRead = 50,  // read by the receiver
};

enum ReceivedStatus : std::int32_t {
  kReceivedUnread = 0,
  kReceivedRead = 1,
  kReceivedListened = 2,   // instead of read, for voice messages
  kReceivedRetrieved = 8,  // from the server's message flags
};

class Message : public SerializableObject {
 public:
  Message() = default;
  // Deep copies: the content is cloned.
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  ~Message() override = default;

  std::int32_t conversationType = 0;
  std::string targetId;
  std::int32_t direction = kDirectionSend;
  std::string senderUserId;
  // A SentStatus for outgoing messages, a ReceivedStatus for incoming ones.
  std::int32_t status = 0;
  // Server send time, Unix milliseconds; 0 while unknown.
  std::int64_t sentTime = 0;
  std::unique_ptr<MessageContent> content;
  // Local row id; 0 when the class is not stored, -1 when storing failed or
  // a lookup found nothing.
  std::int32_t messageId = 0;
  std::string messageUid;
  // Per-process send sequence number; not part of the JSON form.
  std::int32_t requestSeq = 0;
};

}  // namespace VeskIM
