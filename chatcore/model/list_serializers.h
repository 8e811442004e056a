// The list forms: {"list":[{"obj":"<element JSON>"},...]} for records and
// {"list":[{"value":"<value>"},...]} for stored values.
#pragma once

#include <string>
#include <vector>

#include "chatcore/model/account_info.h"
#include "chatcore/model/conversation.h"
#include "chatcore/model/message.h"

namespace VeskIM {

std::string serializeMessageList(const std::vector<Message>& messages);
std::string serializeConversationList(const std::vector<Conversation>& conversations);
std::string serializeStoreValueList(const std::vector<std::string>& values);
std::string serializeAccountList(const std::vector<AccountInfo>& accounts);

}  // namespace VeskIM
