#pragma once
// Error payloads of the codecs. Both travel inside a deskhost::Error and are
// found again with error.As<FlutterError>() / error.As<MessageTypeError>().

#include <memory>
#include <string>

#include "base/error.h"
#include "flutter/plugin/codec_value.h"

namespace deskhost::plugin {

// An error the other side reported in an error envelope.
class FlutterError : public ErrorPayload {
 public:
  FlutterError(std::string code, std::string message, CodecValue details)
      : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // Under the JSON codec: JsonText with the raw JSON of the details.
  const CodecValue& Details() const { return details_; }

  // "Error <code> in Flutter: <message> (<details>)".
  std::string Text() const override;
  // This error as an Error value.
  Error ToError() const;

 private:
  std::string code_;
  std::string message_;
  CodecValue details_;
};

// A value that a codec cannot carry.
class MessageTypeError : public ErrorPayload {
 public:
  explicit MessageTypeError(std::string hint) : hint_(std::move(hint)) {}
  const std::string& hint() const { return hint_; }
  // "invalid type provided to message codec: <hint>".
  std::string Text() const override;
  Error ToError() const;

 private:
  std::string hint_;
};

}  // namespace deskhost::plugin
