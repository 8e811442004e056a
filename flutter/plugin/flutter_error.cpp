/*
 * Builds the message texts of the two codec errors and turns each into a generic Error by copying
 * it to the heap, so the payload outlives the original object.
 */
#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {

std::string FlutterError::Text() const {
  return "Error " + code_ + " in Flutter: " + message_ + " (" + ToString(details_) + ")";
}

Error FlutterError::ToError() const {
  return Error::FromPayload(std::make_shared<FlutterError>(*this));
}

std::string MessageTypeError::Text() const {
  return "invalid type provided to message codec: " + hint_;
}

Error MessageTypeError::ToError() const {
  return Error::FromPayload(std::make_shared<MessageTypeError>(*this));
}

}  // namespace deskhost::plugin
