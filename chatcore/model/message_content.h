// The content of a message: an abstract class with one factory per concrete
// class. Contents are not shared between threads; each operation works on
// its own copy (clone).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/model/mentioned_info.h"
#include "chatcore/model/serializable_object.h"
#include "chatcore/model/user_info.h"

namespace VeskIM {

// What a factory's getPersistentFlag returns and registerMessage takes.
enum ContentFlags : std::int32_t {
  kContentPersisted = 0x1,  // stored locally
  kContentCounted = 0x2,    // incoming messages count toward unread counts
  kContentStatus = 0x10,    // transient delivery; registered with flags 0
};

enum MediaType : std::int32_t {
  kMediaImage = 1,
  kMediaAudio = 2,
  kMediaVideo = 3,
  kMediaFile = 100,
};

class MessageContent;

// One singleton per content class (made on first use) and one per object
// name registered at run time; factories live until the process ends.
class MessageContentFactory {
 public:
  virtual ~MessageContentFactory() = default;
  virtual std::string getObjectName() const = 0;
  virtual std::int32_t getPersistentFlag() const = 0;
  // JSON member names indexed for search; empty for the built-in classes.
  virtual std::vector<std::string> getSearchKeys() const;
  // A new empty content of the class.
  virtual std::unique_ptr<MessageContent> create() const = 0;
};

class MessageContent : public SerializableObject {
 public:
  // The text used inside a Message's JSON form; encode() by default.
  std::string serialize() const override;
  // decode() by default.
  void unserialize(const std::string& json) override;
  // The content's JSON text: what is stored and sent.
  virtual std::string encode() const = 0;
  virtual void decode(const std::string& json) = 0;
  // The class's factory; null for content of an unknown object name.
  virtual MessageContentFactory* getFactory() const = 0;
  virtual std::unique_ptr<MessageContent> clone() const = 0;
  virtual std::string getObjectName() const;
  // Text indexed for local search; empty by default.
  virtual std::string getSearchableWord() const;
  ~MessageContent() override = default;
  virtual bool isMediaContent() const;

  std::string extra;
  UserInfo user;
  MentionedInfo mentionedInfo;
};

// Base of the image, audio, video and file classes.
class MediaMessageContent : public MessageContent {
 public:
  bool isMediaContent() const override;
  virtual std::int32_t getMediaType() const = 0;
  // Thumbnail bytes of the media at `uri` from the platform object; none in
  // the base.
  virtual std::vector<std::uint8_t> createThumbnail(const std::string& uri) const;

  // Images and videos: the thumbnail; unused for audio.
  std::vector<std::uint8_t> thumbnail;
  std::string remoteUri;
  // Images and videos: the local thumbnail file.
  std::string localPath;
};

}  // namespace VeskIM
