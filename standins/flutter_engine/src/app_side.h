// The scriptable application: what a Flutter application would do with the
// host's messages, driven by JSON-line commands from the control socket or
// the scenario file. Commands (each may carry "id", echoed in the reply):
//   send       {channel, codec?, method, args | message, reply?=true, timeout_ms?}
//   handle     {channel, method?, codec?, reply: R | {"hold": true} | null}
//   wait_call  {channel, method?, timeout_ms?, reply?: R}
//   reply      {to: seq, reply: R}
//   transcript {since?, type?, channel?, method?, limit?}
//   wait       {type?, channel?, method?, count?=1, timeout_ms?}
//   set_color  {color: "#rrggbb[aa]" | [r, g, b, a?]}
//   ui         {set?: object}  merges into the application's screen (ui_view.h);
//              answers the whole state. A send with "ui_key" puts its
//              reply's result under that key.
//   set_codec  {channel, codec}
//   post_task  {delay_ms?, tag?}
//   frame {}, status {}, sleep {ms}
// Replies: {"ok": true, ...} or {"ok": false, "error": text}. R is a reply
// shape of codecs.h. A host message with a reply handle that meets neither a
// standing answer nor a waiting wait_call with a reply gets the empty reply
// ("not implemented"), as an application without a handler would give.
#ifndef STANDIN_FLUTTER_ENGINE_APP_SIDE_H_
#define STANDIN_FLUTTER_ENGINE_APP_SIDE_H_

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs.h"
#include "messages.h"

namespace standin {

class Engine;

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{5000};

class AppSide {
 public:
  explicit AppSide(Engine& engine);

  // Any engine thread (control connections, scenario). May block up to the
  // command's time limit.
  std::string Execute(std::string_view line);
  // Scenario thread: runs each line of the file as a command.
  void PlayScenario(const std::string& path);
  // UI worker: a message from the host. `slot` is null when no reply is expected.
  void OnHostMessage(const std::string& channel, Bytes bytes, std::shared_ptr<HostReplySlot> slot);
  // Wakes every waiting command for good.
  void Stop();

  CodecKind CodecFor(const std::string& channel) const;

 private:
  using Doc = rapidjson::Document;
  struct InboxEntry {
    uint64_t seq;
    std::string channel, method, json;
    CodecKind codec;
    std::shared_ptr<HostReplySlot> held;  // set while an answer is owed
    bool consumed = false;
  };

  void Send(const rapidjson::Value& cmd, Doc& out);
  void Handle(const rapidjson::Value& cmd, Doc& out);
  void WaitCall(const rapidjson::Value& cmd, Doc& out);
  void Reply(const rapidjson::Value& cmd, Doc& out);
  void Wait(const rapidjson::Value& cmd, Doc& out);
  void AnswerHeld(InboxEntry& entry, const rapidjson::Value& reply, Doc& out);  // REQUIRES: mu_
  bool WaiterWantsLocked(const std::string& channel,
                         const std::string& method) const;  // REQUIRES: mu_
  bool Sleep(std::chrono::milliseconds ms);

  Engine& engine_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;                     // GUARDED_BY(mu_)
  std::map<std::string, CodecKind> codecs_;  // GUARDED_BY(mu_)
  struct Answer {
    bool hold;         // keep the message for wait_call / reply
    std::string json;  // the reply shape R
  };
  std::map<std::pair<std::string, std::string>, Answer> answers_;  // GUARDED_BY(mu_)
  std::vector<InboxEntry> inbox_;                                  // GUARDED_BY(mu_)
  // wait_call commands waiting with an answer ready: a message they match
  // is held for them instead of getting the default reply.
  std::vector<std::pair<std::string, std::string>> answering_waiters_;  // GUARDED_BY(mu_)
};

}  // namespace standin

#endif
