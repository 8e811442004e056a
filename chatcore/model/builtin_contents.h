// The built-in content classes, each with its factory singleton.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chatcore/model/message_content.h"

namespace VeskIM {

// Factory of a built-in class: fixed name and flags, creates a `T`.
template <typename T>
class BuiltInContentFactory : public MessageContentFactory {
 public:
  BuiltInContentFactory(const char* objectName, std::int32_t flags)
      : objectName_(objectName), flags_(flags) {}
  std::string getObjectName() const override { return objectName_; }
  std::int32_t getPersistentFlag() const override { return flags_; }
  std::unique_ptr<MessageContent> create() const override { return std::make_unique<T>(); }

 private:
  const char* objectName_;
  std::int32_t flags_;
};

// "QX:TxtMsg", flags 3.
class TextMessageContent : public MessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  // The text itself.
  std::string getSearchableWord() const override;

  std::string content;
};

// "QX:ImgMsg", flags 3.
class ImageMessageContent : public MediaMessageContent {
 public:
  static MessageContentFactory* factory();
  // The form of a Message's JSON: "content" only with thumbnail bytes and
  // "thumbnailPath" always.
  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  std::int32_t getMediaType() const override;
  std::vector<std::uint8_t> createThumbnail(const std::string& uri) const override;
};

// "QX:VcMsg", flags 3.
class AudioMessageContent : public MediaMessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  std::int32_t getMediaType() const override;

  std::int32_t duration = 0;
  // The voice data as the sender's text, kept unchanged.
  std::string content;
};

// "QX:CmdMsg", flags 0.
class CommandMessageContent : public MessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;

  std::string name;
  std::string data;
};

// "QX:InfoNtf", flags 1.
class NotificationMessageContent : public MessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;

  std::string type;
  std::string message;
};

// "QX:FileMsg", flags 3.
class FileMessageContent : public MediaMessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  std::int32_t getMediaType() const override;
  // The file name.
  std::string getSearchableWord() const override;

  std::string name;
  std::string type;  // file type text
  // The file's own local path. It hides the media base's thumbnail path on
  // purpose: a file has no thumbnail, so thumbnail preparation before a send
  // must not find (and read) the file itself.
  std::string localPath;
  std::uint32_t size = 0;
};

// "QX:VidMsg", flags 3. Its Message JSON form carries an empty "content".
class VideoMessageContent : public MediaMessageContent {
 public:
  static MessageContentFactory* factory();
  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  std::int32_t getMediaType() const override;
  std::vector<std::uint8_t> createThumbnail(const std::string& uri) const override;
};

// "QX:CustomMsg", flags 3. Shares its JSON with the status class.
class CustomMessageContent : public MessageContent {
 public:
  static MessageContentFactory* factory();
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;

  std::string content;
  std::string type;
};

// "QX:StatusMsg", flags 3. Its Message JSON form carries an empty "content".
class StatusMessageContent : public CustomMessageContent {
 public:
  static MessageContentFactory* factory();
  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
};

}  // namespace VeskIM
