/*
 * Executes JSON command lines that send messages to the host, script answers to the host's
 * messages and inspect the engine. Execute parses one line, picks a branch by "cmd" and returns
 * one JSON object; PlayScenario feeds it lines from a file. In the other direction OnHostMessage
 * decodes a message, logs it, queues it in the inbox and answers it, unless the reply slot is held
 * for WaitCall or Reply. Both directions share the codec table, standing answers, inbox and waiter
 * list under mu_, and changed_ wakes waits on a new message or Stop.
 */
#include "app_side.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <fstream>

#include "engine.h"

namespace standin {
namespace {

using Doc = rapidjson::Document;

// Transcript entries keep at most this many payload bytes in hex.
constexpr size_t kTranscriptHexLimit = 4096;
// Longest delay post_task accepts (a day), far from the clock's range.
constexpr double kMaxTaskDelayMs = 86400000.0;

// Channels of the Flutter framework and their codecs; any other channel is
// read as standard method calls unless set_codec or handle says otherwise.
const std::pair<const char*, CodecKind> kBuiltInCodecs[] = {
    {"flutter/textinput", CodecKind::kJsonMethod},
    {"flutter/platform", CodecKind::kJsonMethod},
    {"flutter/navigation", CodecKind::kJsonMethod},
    {"flutter/keyevent", CodecKind::kJsonMessage},
    {"flutter/lifecycle", CodecKind::kString},
    {"flutter/accessibility", CodecKind::kStandardMessage},
    {"agora.message", CodecKind::kJsonMethod},
};

// Answers a shared null for a missing member or a non-object, so callers can test the type
// straight away. A missing member and an explicit null look alike here; code that must tell them
// apart uses HasMember.
const rapidjson::Value& Member(const rapidjson::Value& v, const char* name) {
  static const rapidjson::Value kNull;
  if (!v.IsObject()) return kNull;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? kNull : it->value;
}

// A missing or non-string member gives "", which the commands treat as not given.
std::string StringMember(const rapidjson::Value& v, const char* name) {
  const auto& m = Member(v, name);
  return m.IsString() ? std::string(m.GetString(), m.GetStringLength()) : std::string();
}

// Zero is kept and means no waiting, a fraction is cut (250.7 gives 250 ms), and a negative or
// non-numeric value gives the default.
std::chrono::milliseconds Timeout(const rapidjson::Value& cmd) {
  const auto& t = Member(cmd, "timeout_ms");
  return t.IsNumber() && t.GetDouble() >= 0
             ? std::chrono::milliseconds(static_cast<int64_t>(t.GetDouble()))
             : kDefaultCommandTimeout;
}

// Needs the "ok" member that Execute adds first. Call it once per command, since AddMember does
// not replace an existing "error".
void Error(Doc& out, const std::string& text) {
  out["ok"].SetBool(false);
  out.AddMember("error", rapidjson::Value(text.c_str(), out.GetAllocator()), out.GetAllocator());
}

void AddParsed(Doc& out, const char* name, const std::string& json) {
  Doc parsed(&out.GetAllocator());
  parsed.Parse(json.c_str());
  rapidjson::Value v;
  v.CopyFrom(parsed, out.GetAllocator());
  out.AddMember(rapidjson::StringRef(name), v, out.GetAllocator());
}

// "#rrggbb", "#rrggbbaa" or [r, g, b] / [r, g, b, a] in 0..1.
bool ParseColor(const rapidjson::Value& v, std::array<float, 4>* rgba) {
  if (v.IsString()) {
    std::string s = v.GetString();
    if (s.empty() || s[0] != '#' || (s.size() != 7 && s.size() != 9)) return false;
    auto bytes = FromHex(s.substr(1));
    if (!bytes) return false;
    // A missing alpha becomes opaque: "#ff8000" gives the bytes 255, 128, 0 and so 1.0, about
    // 0.502, 0.0 and alpha 1.0.
    for (size_t i = 0; i < 4; ++i) (*rgba)[i] = i < bytes->size() ? (*bytes)[i] / 255.0f : 1.0f;
    return true;
  }
  if (v.IsArray() && (v.Size() == 3 || v.Size() == 4)) {
    for (rapidjson::SizeType i = 0; i < 4; ++i) {
      if (i == v.Size()) {
        (*rgba)[3] = 1.0f;
        break;
      }
      // Earlier components may already be written when this fails, so rgba is meaningful only
      // after a true result.
      if (!v[i].IsNumber() || v[i].GetDouble() < 0 || v[i].GetDouble() > 1) return false;
      (*rgba)[i] = static_cast<float>(v[i].GetDouble());
    }
    return true;
  }
  return false;
}

TranscriptFilter FilterOf(const rapidjson::Value& cmd) {
  return TranscriptFilter{StringMember(cmd, "type"), StringMember(cmd, "channel"),
                          StringMember(cmd, "method")};
}

}  // namespace

AppSide::AppSide(Engine& engine) : engine_(engine) {
  for (const auto& [name, kind] : kBuiltInCodecs) codecs_[name] = kind;
}

// Takes mu_ itself, which is not recursive, so callers must not already hold it.
CodecKind AppSide::CodecFor(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = codecs_.find(channel);
  return it == codecs_.end() ? CodecKind::kStandardMethod : it->second;
}

void AppSide::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

bool AppSide::Sleep(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate makes wake-ups for new inbox messages harmless: the wait goes on until the time
  // is up (true) or Stop was called (false).
  return !changed_.wait_for(lock, ms, [&] { return stopped_; });
}

std::string AppSide::Execute(std::string_view line) {
  Doc cmd;
  cmd.Parse(line.data(), line.size());
  Doc out(rapidjson::kObjectType);
  auto& a = out.GetAllocator();
  out.AddMember("ok", true, a);
  if (cmd.HasParseError() || !cmd.IsObject()) {
    Error(out, std::string("command is not a JSON object: ") +
                   (cmd.HasParseError() ? rapidjson::GetParseError_En(cmd.GetParseError())
                                        : "wrong type"));
    return ToJsonText(out);
  }
  if (cmd.HasMember("id")) out.AddMember("id", rapidjson::Value(cmd["id"], a), a);
  const std::string name = StringMember(cmd, "cmd");
  if (name == "send") {
    Send(cmd, out);
    // "ui_key": the reply's result becomes that part of the screen.
    const std::string key = StringMember(cmd, "ui_key");
    if (!key.empty() && out.HasMember("reply") && out["reply"].IsObject() &&
        out["reply"].HasMember("result")) {
      Doc patch(rapidjson::kObjectType);
      rapidjson::Value value(out["reply"]["result"], patch.GetAllocator());
      patch.AddMember(rapidjson::Value(key.c_str(), patch.GetAllocator()), value,
                      patch.GetAllocator());
      engine_.renderer().ui().Merge(patch);
      engine_.renderer().RequestFrame();
    }
  } else if (name == "ui") {
    const auto& set = Member(cmd, "set");
    // Without "set", or with null, the command only reads the state; a successful merge also
    // requests a frame.
    if (!set.IsNull() && !engine_.renderer().ui().Merge(set)) {
      Error(out, "ui set must be an object");
    } else {
      if (!set.IsNull()) engine_.renderer().RequestFrame();
      AddParsed(out, "ui", engine_.renderer().ui().Json());
    }
  } else if (name == "handle") {
    Handle(cmd, out);
  } else if (name == "wait_call") {
    WaitCall(cmd, out);
  } else if (name == "reply") {
    Reply(cmd, out);
  } else if (name == "wait") {
    Wait(cmd, out);
  } else if (name == "transcript") {
    const auto& since = Member(cmd, "since");
    const auto& limit = Member(cmd, "limit");
    AddParsed(out, "entries",
              engine_.transcript().Dump(since.IsUint64() ? since.GetUint64() : 0, FilterOf(cmd),
                                        limit.IsUint64() ? limit.GetUint64() : 0));
  } else if (name == "set_color") {
    std::array<float, 4> rgba;
    if (ParseColor(Member(cmd, "color"), &rgba))
      engine_.renderer().SetClearColor(rgba);
    else
      Error(out, "color must be \"#rrggbb[aa]\" or [r, g, b, a] in 0..1");
  } else if (name == "set_codec") {
    auto kind = ParseCodecKind(StringMember(cmd, "codec"));
    if (kind && !StringMember(cmd, "channel").empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      codecs_[StringMember(cmd, "channel")] = *kind;
    } else {
      Error(out, "set_codec needs a channel and a known codec");
    }
  } else if (name == "post_task") {
    const auto& d = Member(cmd, "delay_ms");
    const double delay = d.IsNumber() ? std::clamp(d.GetDouble(), 0.0, kMaxTaskDelayMs) : 0.0;
    // 1.5 ms becomes 1,500,000 ns. The clamp keeps the largest product at 8.64e13, well inside
    // int64_t.
    const uint64_t task = engine_.PostMarkerTask(
        StringMember(cmd, "tag"), std::chrono::nanoseconds(static_cast<int64_t>(delay * 1e6)));
    if (task == 0)
      Error(out, "engine shut down");
    else
      out.AddMember("task", task, a);
  } else if (name == "frame") {
    engine_.renderer().RequestFrame();
  } else if (name == "status") {
    rapidjson::Value argv(rapidjson::kArrayType);
    for (const auto& s : engine_.config().argv) argv.PushBack(rapidjson::Value(s.c_str(), a), a);
    out.AddMember("argv", argv, a);
    out.AddMember("assets_path", rapidjson::Value(engine_.config().assets_path.c_str(), a), a);
    out.AddMember("frames", engine_.renderer().frames_presented(), a);
    out.AddMember("pending_tasks", static_cast<uint64_t>(engine_.pending_tasks()), a);
    std::lock_guard<std::mutex> lock(mu_);
    out.AddMember("waiting_calls", static_cast<uint64_t>(answering_waiters_.size()), a);
  } else if (name == "sleep") {
    const auto& ms = Member(cmd, "ms");
    if (!Sleep(std::chrono::milliseconds(ms.IsNumber() ? static_cast<int64_t>(ms.GetDouble()) : 0)))
      Error(out, "engine shut down");
  } else {
    Error(out, "unknown command \"" + name + "\"");
  }
  return ToJsonText(out);
}

void AppSide::Send(const rapidjson::Value& cmd, Doc& out) {
  const std::string channel = StringMember(cmd, "channel");
  if (channel.empty()) return Error(out, "send needs a channel");
  CodecKind codec = CodecFor(channel);
  if (cmd.HasMember("codec")) {
    auto kind = ParseCodecKind(StringMember(cmd, "codec"));
    if (!kind) return Error(out, "unknown codec \"" + StringMember(cmd, "codec") + "\"");
    // Overrides the codec for this message and its reply only; the table is unchanged, unlike in
    // Handle.
    codec = *kind;
  }
  Bytes bytes;
  std::string error;
  if (!EncodeOutgoing(codec, cmd, &bytes, &error)) return Error(out, "encoding: " + error);
  // Only a literal false turns the reply off; a missing or null member still waits for one.
  const bool expect_reply = !Member(cmd, "reply").IsFalse();
  // May block until the timeout, so mu_ is not held: OnHostMessage can still take it for messages
  // that arrive meanwhile.
  auto result = engine_.SendToHost(channel, codec, std::move(bytes), expect_reply, Timeout(cmd));
  if (!result.error.empty()) return Error(out, result.error);
  if (result.reply)
    out.AddMember("reply", DecodeReply(codec, *result.reply, out.GetAllocator()),
                  out.GetAllocator());
}

void AppSide::Handle(const rapidjson::Value& cmd, Doc& out) {
  const std::string channel = StringMember(cmd, "channel");
  if (channel.empty() || !cmd.HasMember("reply"))
    return Error(out, "handle needs a channel and a reply");
  std::lock_guard<std::mutex> lock(mu_);
  if (cmd.HasMember("codec")) {
    auto kind = ParseCodecKind(StringMember(cmd, "codec"));
    if (!kind) return Error(out, "unknown codec \"" + StringMember(cmd, "codec") + "\"");
    codecs_[channel] = *kind;
  }
  auto key = std::make_pair(channel, StringMember(cmd, "method"));
  if (cmd["reply"].IsNull()) {
    answers_.erase(key);
  } else {
    if (!cmd["reply"].IsObject()) return Error(out, "reply must be an object or null");
    // Kept as text because the parsed command dies with Execute. An empty method in the key makes
    // this the channel-wide answer, and a repeated key replaces the earlier one.
    answers_[key] = Answer{Member(cmd["reply"], "hold").IsTrue(), ToJsonText(cmd["reply"])};
  }
}

void AppSide::OnHostMessage(const std::string& channel, Bytes bytes,
                            std::shared_ptr<HostReplySlot> slot) {
  const CodecKind codec = CodecFor(channel);
  Doc entry(rapidjson::kObjectType);
  auto& a = entry.GetAllocator();
  rapidjson::Value decoded = DecodeIncoming(codec, bytes, a);
  // Read before AddMember below, which moves decoded and leaves it null. A message with no method
  // gives "", so only a channel-wide answer can match it.
  const std::string method = StringMember(decoded, "method");
  entry.AddMember("channel", rapidjson::Value(channel.c_str(), a), a);
  entry.AddMember("codec", rapidjson::StringRef(CodecName(codec)), a);
  entry.AddMember("decoded", decoded, a);
  entry.AddMember("size", static_cast<uint64_t>(bytes.size()), a);
  const size_t shown = std::min(bytes.size(), kTranscriptHexLimit);
  entry.AddMember("hex", rapidjson::Value(ToHex(bytes.data(), shown).c_str(), a), a);
  if (shown < bytes.size()) entry.AddMember("hex_truncated", true, a);
  entry.AddMember("expects_reply", slot != nullptr, a);
  const uint64_t seq = engine_.transcript().Append("message", std::move(entry));
  std::string json = engine_.transcript().Dump(seq, {}, 1);
  // Dump returns an array, so the single entry "[{...}]" loses its brackets and becomes the object
  // text that WaitCall embeds.
  json = json.substr(1, json.size() - 2);

  std::string answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool hold = false;
    // The exact method is tried first, so the channel-wide answer serves only methods without
    // their own.
    for (const auto& key :
         {std::make_pair(channel, method), std::make_pair(channel, std::string())}) {
      auto it = answers_.find(key);
      if (it != answers_.end()) {
        answer = it->second.json;
        hold = it->second.hold;
        break;
      }
    }
    InboxEntry in{seq, channel, method, json, codec, nullptr};
    // A pending wait_call that carries a reply takes precedence over a standing answer that does
    // not hold.
    if (slot && !hold) hold = WaiterWantsLocked(channel, method);
    // The duty to reply moves into the inbox entry; the null slot then ends this function without
    // an answer.
    if (slot && hold) {
      in.held = slot;
      slot = nullptr;
    }
    inbox_.push_back(std::move(in));
    changed_.notify_all();
  }
  if (!slot) return;
  Bytes reply;
  if (!answer.empty()) {
    Doc standing;
    standing.Parse(answer.c_str());
    std::string error;
    if (!EncodeReply(codec, standing, &reply, &error)) {
      Doc d(rapidjson::kObjectType);
      d.AddMember("what",
                  rapidjson::Value(("standing answer on " + channel + ": " + error).c_str(),
                                   d.GetAllocator()),
                  d.GetAllocator());
      engine_.transcript().Append("anomaly", std::move(d));
      // Drops partly encoded bytes; the host still gets an empty reply instead of waiting on.
      reply.clear();
    }
  }
  engine_.ReplyToHost(std::move(slot), std::move(reply), channel);
}

// Both callers hold mu_, so ReplyToHost must not come back into a method that locks it.
void AppSide::AnswerHeld(InboxEntry& entry, const rapidjson::Value& reply, Doc& out) {
  if (!entry.held) return Error(out, "the message wants no answer or has one already");
  Bytes bytes;
  std::string error;
  // A failed encoding leaves the slot held, so a later reply command can try again.
  if (!EncodeReply(entry.codec, reply, &bytes, &error))
    return Error(out, "encoding the reply: " + error);
  engine_.ReplyToHost(std::move(entry.held), std::move(bytes), entry.channel);
  entry.held = nullptr;
  out.AddMember("answered", true, out.GetAllocator());
}

// The caller holds mu_ and asks before queueing the new message, which would otherwise be able to
// count itself among the held ones.
bool AppSide::WaiterWantsLocked(const std::string& channel, const std::string& method) const {
  size_t waiters = 0, held = 0;
  for (const auto& [c, m] : answering_waiters_)
    waiters += (c == channel && (m.empty() || m == method)) ? 1 : 0;
  if (waiters == 0) return false;
  // Hold no more messages than there are waiters to answer them.
  for (const auto& e : inbox_) held += (!e.consumed && e.held && e.channel == channel) ? 1 : 0;
  // With two matching waiters and one unconsumed held message, 1 < 2 holds the next; after that 2
  // < 2 fails and a further message gets its standing or empty answer.
  return held < waiters;
}

void AppSide::WaitCall(const rapidjson::Value& cmd, Doc& out) {
  const std::string channel = StringMember(cmd, "channel");
  const std::string method = StringMember(cmd, "method");
  if (channel.empty()) return Error(out, "wait_call needs a channel");
  const bool answers = cmd.HasMember("reply") && !cmd["reply"].IsNull();
  std::unique_lock<std::mutex> lock(mu_);
  const auto waiter = std::make_pair(channel, method);
  // Registered before the wait gives up mu_, so a message arriving during it is held rather than
  // answered at once.
  if (answers) answering_waiters_.push_back(waiter);
  InboxEntry* found = nullptr;
  // The test runs before blocking, so a message already queued is returned at once, oldest first,
  // even after Stop.
  changed_.wait_for(lock, Timeout(cmd), [&] {
    for (auto& e : inbox_) {
      if (!e.consumed && e.channel == channel && (method.empty() || e.method == method)) {
        found = &e;
        return true;
      }
    }
    return stopped_;
  });
  // Equal waiters can be listed twice, so each call removes one entry. This comes before the
  // timeout return, so an expired wait no longer causes messages to be held.
  if (answers)
    answering_waiters_.erase(
        std::find(answering_waiters_.begin(), answering_waiters_.end(), waiter));
  if (found == nullptr)
    return Error(out, stopped_ ? "engine shut down" : "no call within the time limit");
  // The lock has been held since the match, so found still points to the entry. Consumed entries
  // stay in the inbox, where Reply can find them by seq.
  found->consumed = true;
  AddParsed(out, "message", found->json);
  // A message queued before this waiter registered may be answered already; then the output has
  // both the message and an error.
  if (answers) AnswerHeld(*found, cmd["reply"], out);
}

void AppSide::Reply(const rapidjson::Value& cmd, Doc& out) {
  const auto& to = Member(cmd, "to");
  if (!to.IsUint64() || !cmd.HasMember("reply"))
    return Error(out, "reply needs \"to\" (a message seq) and \"reply\"");
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : inbox_) {
    // Consumed entries match too: under a standing answer with "hold", wait_call can return seq 12
    // and a reply with "to": 12 then answers it.
    if (e.seq == to.GetUint64()) return AnswerHeld(e, cmd["reply"], out);
  }
  Error(out, "no message with that seq");
}

void AppSide::Wait(const rapidjson::Value& cmd, Doc& out) {
  const auto& c = Member(cmd, "count");
  const size_t count = c.IsUint64() ? c.GetUint64() : 1;
  // Blocks in the transcript with mu_ free. The count is reported on failure as well: 2 entries of
  // 3 give count 2 and an error.
  const size_t n = engine_.transcript().WaitFor(FilterOf(cmd), count, Timeout(cmd));
  out.AddMember("count", static_cast<uint64_t>(n), out.GetAllocator());
  if (n < count) Error(out, "not enough entries within the time limit");
}

void AppSide::PlayScenario(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    // Blank and # lines are skipped but still counted, so "line" matches the file. The \r in the
    // set makes an empty CRLF line count as blank.
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string reply = Execute(line);
    Doc d(rapidjson::kObjectType);
    d.AddMember("line", number, d.GetAllocator());
    AddParsed(d, "reply", reply);
    engine_.transcript().Append("scenario", std::move(d));
    std::lock_guard<std::mutex> lock(mu_);
    // Stop ends the play after the current reply is logged, and scenario_done is then left out.
    if (stopped_) return;
  }
  engine_.transcript().Append("scenario_done", Doc(rapidjson::kObjectType));
}

}  // namespace standin
