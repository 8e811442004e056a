// Feeds arbitrary text to every decoder of the model: message envelopes,
// each content class (decode and unserialize), user and mention records.
// Whatever decodes must encode again without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/conversation.h"
#include "chatcore/model/message.h"
#include "chatcore/model/user_define_content.h"

namespace {

// Results are dropped because only crashes and sanitizer reports count. unserialize() runs on the
// object decode() has just filled, so reading over existing state is exercised as well.
void Exercise(VeskIM::MessageContent& content, const std::string& text) {
  content.decode(text);
  (void)content.encode();
  content.unserialize(text);
  (void)content.serialize();
  (void)content.getSearchableWord();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Runs once per process, before the first input, so that envelopes naming a built-in class can
  // reach its factory.
  static bool ready = [] {
    VeskIM::ContentRegistry::shared().addBuiltInFactories();
    return true;
  }();
  (void)ready;
  // The input has no terminating zero and may contain zero bytes, so the length must be passed.
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Every object is built anew for each input, so a failure can be repeated from that input alone.
  VeskIM::Message message;
  message.unserialize(text);
  (void)message.serialize();
  VeskIM::Conversation conversation;
  conversation.unserialize(text);
  (void)conversation.serialize();

  VeskIM::TextMessageContent t;
  VeskIM::ImageMessageContent i;
  VeskIM::AudioMessageContent a;
  VeskIM::CommandMessageContent c;
  VeskIM::NotificationMessageContent n;
  VeskIM::FileMessageContent f;
  VeskIM::VideoMessageContent v;
  VeskIM::CustomMessageContent cu;
  VeskIM::StatusMessageContent s;
  // Declared before `user`, and therefore destroyed after the content it created.
  VeskIM::UserDefineMessageContentFactory factory("QX:Card", 3, {"title", "desc"});
  auto user = factory.create();
  // The casts give the braced list a single element type, without which the loop would not
  // compile. The pointers are borrowed from the locals above.
  for (VeskIM::MessageContent* content :
       {static_cast<VeskIM::MessageContent*>(&t), static_cast<VeskIM::MessageContent*>(&i),
        static_cast<VeskIM::MessageContent*>(&a), static_cast<VeskIM::MessageContent*>(&c),
        static_cast<VeskIM::MessageContent*>(&n), static_cast<VeskIM::MessageContent*>(&f),
        static_cast<VeskIM::MessageContent*>(&v), static_cast<VeskIM::MessageContent*>(&cu),
        static_cast<VeskIM::MessageContent*>(&s), user.get()}) {
    Exercise(*content, text);
  }
  VeskIM::MentionedInfo mention;
  mention.decodeAlternate(text);
  (void)mention.encodeAlternate();
  return 0;
}
