/*
 * Maps object names to content factories and turns stored or caller-given text into content
 * objects. Entries arrive as raw factory pointers or through run-time registration, which builds a
 * factory the registry itself owns. Both routes change the map under the mutex and then report the
 * name and flags to the protocol hook, if one is set. The hook has to be set first, because names
 * added earlier are not replayed to it. Lookups fetch the factory pointer under the mutex, then
 * create and fill the content without holding it.
 */
#include "chatcore/model/content_registry.h"

#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/user_define_content.h"
#include "chatcore/platform/log.h"

namespace VeskIM {

ContentRegistry& ContentRegistry::shared() {
  // Leaked on purpose: contents created from it may outlive static
  // destruction order.
  static ContentRegistry* registry = new ContentRegistry();
  return *registry;
}

void ContentRegistry::setProtocolRegistrar(ProtocolRegistrar registrar) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrar_ = std::move(registrar);
}

void ContentRegistry::addFactory(MessageContentFactory* factory) {
  const std::string name = factory->getObjectName();
  ProtocolRegistrar registrar;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    factories_[name] = factory;
    // The hook is copied here and called after the block ends. The mutex is not recursive, so a
    // hook that called back into the registry would deadlock if it ran under the lock.
    registrar = registrar_;
  }
  if (registrar) registrar(name, factory->getPersistentFlag());
}

void ContentRegistry::addBuiltInFactories() {
  addFactory(TextMessageContent::factory());
  addFactory(ImageMessageContent::factory());
  addFactory(AudioMessageContent::factory());
  addFactory(CommandMessageContent::factory());
  addFactory(NotificationMessageContent::factory());
  addFactory(FileMessageContent::factory());
  addFactory(VideoMessageContent::factory());
  addFactory(CustomMessageContent::factory());
  addFactory(StatusMessageContent::factory());
}

void ContentRegistry::registerMessage(const std::string& objectName, std::int32_t flags,
                                      std::vector<std::string> searchKeys, bool tellProtocol) {
  ProtocolRegistrar registrar;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (factories_.find(objectName) == factories_.end()) {
      owned_.push_back(std::make_unique<UserDefineMessageContentFactory>(objectName, flags,
                                                                         std::move(searchKeys)));
      // The map holds a plain pointer while owned_ keeps the object alive. owned_ only grows, and
      // its growth moves the unique_ptrs, not the factories, so pointers handed out by find stay
      // valid even after addFactory replaces the entry.
      factories_[objectName] = owned_.back().get();
    }
    registrar = registrar_;
  }
  // Reached for known names too, so the protocol layer can hold other flags than the factory:
  // registering a name with 3 and then with 0 reports 0, while the factory keeps 3.
  if (registrar && tellProtocol) registrar(objectName, (flags & kContentStatus) ? 0 : flags);
}

MessageContentFactory* ContentRegistry::find(const std::string& objectName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = factories_.find(objectName);
  return it == factories_.end() ? nullptr : it->second;
}

std::unique_ptr<MessageContent> ContentRegistry::getMessageContentByObjName(
    const std::string& objectName, const std::string& json) const {
  Log(kLogDebug, "MessageModule", "getMessageContentByObjName(%s), msgData(%s)", objectName.c_str(),
      json.c_str());
  MessageContentFactory* factory = find(objectName);
  if (!factory) return std::make_unique<UnknownMessageContent>(objectName, json);
  std::unique_ptr<MessageContent> content = factory->create();
  content->decode(json);
  return content;
}

std::unique_ptr<MessageContent> ContentRegistry::getMessageContentByObjNameForUnity(
    const std::string& objectName, const std::string& json) const {
  Log(kLogDebug, "MessageModule", "getMessageContentByObjNameForUnity(%s), msgData(%s)",
      objectName.c_str(), json.c_str());
  MessageContentFactory* factory = find(objectName);
  if (!factory) return std::make_unique<UnknownMessageContent>(objectName, json);
  std::unique_ptr<MessageContent> content = factory->create();
  content->unserialize(json);
  return content;
}

std::unique_ptr<MessageContent> getMessageContentByObjName(const std::string& objectName,
                                                           const std::string& json) {
  return ContentRegistry::shared().getMessageContentByObjName(objectName, json);
}

std::unique_ptr<MessageContent> getMessageContentByObjNameForUnity(const std::string& objectName,
                                                                   const std::string& json) {
  return ContentRegistry::shared().getMessageContentByObjNameForUnity(objectName, json);
}

}  // namespace VeskIM
