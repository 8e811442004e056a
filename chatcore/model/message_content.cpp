/*
 * Supplies the defaults that concrete contents inherit. The serialize pair forwards to encode()
 * and decode(), so a class overrides it only when its form inside a message differs, and the
 * object name is taken from the factory, or left empty without one.
 */
#include "chatcore/model/message_content.h"

#include "chatcore/platform/platform.h"

namespace VeskIM {

std::vector<std::string> MessageContentFactory::getSearchKeys() const { return {}; }

std::string MessageContent::serialize() const { return encode(); }

void MessageContent::unserialize(const std::string& json) { decode(json); }

std::string MessageContent::getObjectName() const {
  MessageContentFactory* factory = getFactory();
  return factory ? factory->getObjectName() : std::string();
}

std::string MessageContent::getSearchableWord() const { return {}; }

bool MessageContent::isMediaContent() const { return false; }

bool MediaMessageContent::isMediaContent() const { return true; }

std::vector<std::uint8_t> MediaMessageContent::createThumbnail(const std::string&) const {
  return {};
}

}  // namespace VeskIM
