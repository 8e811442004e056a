// Contents whose object name has no built-in class: those registered at run
// time (registerMessage) and those nobody registered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/model/message_content.h"

namespace VeskIM {

class UserDefineMessageContentFactory : public MessageContentFactory {
 public:
  UserDefineMessageContentFactory(std::string objectName, std::int32_t flags,
                                  std::vector<std::string> searchKeys);
  std::string getObjectName() const override;
  std::int32_t getPersistentFlag() const override;
  std::vector<std::string> getSearchKeys() const override;
  std::unique_ptr<MessageContent> create() const override;

 private:
  std::string objectName_;
  std::vector<std::string> searchKeys_;
  std::int32_t flags_;
};

// Carries the raw JSON text unchanged.
class UserDefineMessageContent : public MessageContent {
 public:
  explicit UserDefineMessageContent(const UserDefineMessageContentFactory* factory);
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  // String members named by the factory's search keys, at the top level and
  // one level down, joined with "\n".
  std::string getSearchableWord() const override;

  const UserDefineMessageContentFactory* factory;
  std::string json;
  std::vector<std::string> searchKeys;
};

// Carries the object name and the raw text unchanged; has no factory.
class UnknownMessageContent : public MessageContent {
 public:
  UnknownMessageContent() = default;
  UnknownMessageContent(std::string objectName, std::string data);
  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  std::string encode() const override;
  void decode(const std::string& json) override;
  MessageContentFactory* getFactory() const override;
  std::unique_ptr<MessageContent> clone() const override;
  std::string getObjectName() const override;

  std::string objectName;
  std::string data;
};

}  // namespace VeskIM
