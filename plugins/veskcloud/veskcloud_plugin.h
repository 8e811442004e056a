// The chat plugin: method calls on "veskcloud" become calls of chatbridge's
// exports, and the bridge's callbacks (messages, connection status, sending
// outcome) come back as method calls on the same channel.
//
// InitPlugin runs once on the main thread; the methods run as tasks of their
// own, several at once; the callbacks run on the chat library's threads and
// send from there. The channel lives for the rest of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "flutter/plugin/binary_messenger.h"
#include "flutter/plugins.h"

namespace lumora::plugins::veskcloud {

inline constexpr const char* kChannel = "veskcloud";

// Buffers handed to the bridge: single records, and lists.
inline constexpr size_t kRecordBufferBytes = 10240;
inline constexpr size_t kListBufferBytes = 52428800;

class VeskcloudPlugin final : public deskhost::Plugin {
 public:
  // The channel stays for the rest of the process; once `messenger` has
  // ended, each callback's send fails and prints its one error line. A
  // second call (a test's fresh messenger) replaces the channel the
  // callbacks send on.
  deskhost::Status InitPlugin(deskhost::plugin::BinaryMessenger& messenger) override;
};

// The bridge's integer for a conversation type's text; 0 for any other text.
int32_t ConversationTypeOf(const std::string& text);

}  // namespace lumora::plugins::veskcloud
