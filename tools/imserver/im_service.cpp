/*
 * Serves chat clients' publishes and queries from maps held in memory and a message log, queuing
 * replies and pushes in an Outbox. The constructor loads the payload schema that decoding needs,
 * and Open then rebuilds the log's conversation and user indexes, so both come before traffic. A
 * publish goes through SendMessage or Recall: find the recipients, store and file, acknowledge,
 * push to online sessions, echo to the sender's other sessions. A query is matched by topic to a
 * handler that gives one Answer. Logins and logouts keep the session lists that pushes read. No
 * lock is taken here, so calls must come one at a time.
 */
#include "tools/imserver/im_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/payload_codec.h"
#include "tools/imserver/imserver_codes.h"

namespace imserver {

namespace {

using google::protobuf::Message;
namespace os = VeskCloud::os;

// Conversation types.
constexpr int kPrivate = 1;
constexpr int kDiscussion = 2;
constexpr int kGroup = 3;
constexpr int kChatroom = 4;
constexpr int kCustomerService = 5;
constexpr int kSystem = 6;
constexpr int kAppPublicService = 7;
constexpr int kPublicService = 8;
constexpr int kEncrypted = 12;

// Message status bits as the receiver reads them.
constexpr std::int64_t kFlagRealtime = 0x01;
constexpr std::int64_t kFlagStore = 0x10;
constexpr std::int64_t kFlagCount = 0x20;
constexpr std::int64_t kFlagMention = 0x40;
// Bits of the sender's sessionId: the object name's flags plus the mention.
constexpr std::int64_t kSenderStore = 0x01;
constexpr std::int64_t kSenderCount = 0x02;
constexpr std::int64_t kSenderMention = 0x04;

// Notification kinds of "s_ntf".
constexpr std::int64_t kNotifyPrivate = 1;
constexpr std::int64_t kNotifyChatroom = 2;

constexpr char kStatusTopicSuffix = 'S';  // not kept: pushed to who is online
constexpr std::int64_t kUploadTokenLifeMs = 3600 * 1000;
constexpr int kOrderNewer = 1;           // history order: newer than the time
constexpr int kChatroomOrderLatest = 2;  // member order: latest joined first
constexpr char kDefaultStatus[] = "0";

// For these types the target names a shared place rather than a person, so the conversation key
// leaves out the user, and pushes carry the target instead of the sender.
bool IsGroupLike(int type) { return type == kDiscussion || type == kGroup || type == kChatroom; }

int MessageTopicType(const std::string& t) {
  static const std::pair<const char*, int> kBases[] = {
      {"pmcMsg", kAppPublicService}, {"pmpMsg", kPublicService}, {"ppMsg", kPrivate},
      {"pdMsg", kDiscussion},        {"pgMsg", kGroup},          {"chatMsg", kChatroom},
      {"pcMsg", kCustomerService},   {"prMsg", kEncrypted}};
  // Matches by prefix so that a suffix is allowed: "ppMsg" and "ppMsgS" both give kPrivate. No
  // base is a prefix of another, so the order of the table does not matter. 0 means the topic is
  // not a message topic.
  for (const auto& [base, type] : kBases)
    if (t.rfind(base, 0) == 0) return type;
  return 0;
}

// History and clean topics by their middle letters.
int HistoryTopicType(const std::string& t, std::size_t prefix) {
  static const std::pair<const char*, int> kKinds[] = {
      {"PMsg", kPrivate},         {"DMsg", kDiscussion}, {"GMsg", kGroup},
      {"CMsg", kCustomerService}, {"SMsg", kSystem},     {"MCMsg", kAppPublicService},
      {"MPMsg", kPublicService},  {"CHMsg", kChatroom}};
  // A topic shorter than the prefix would make substr throw, and one of equal length leaves
  // nothing to match.
  if (t.size() <= prefix) return 0;
  const std::string rest = t.substr(prefix);
  // The rest must match in full, unlike MessageTopicType: "qryPMsg" with prefix 3 leaves "PMsg"
  // and gives kPrivate, while "qryPPush" leaves "PPush" and gives 0, so OnQuery can go on to its
  // flag table.
  for (const auto& [kind, type] : kKinds)
    if (rest == kind) return type;
  return 0;
}

// Null when the bytes do not decode as `type`; the handlers turn that into kStatusBadRequest. The
// field readers below then work by name through reflection, so no generated message classes are
// needed.
std::unique_ptr<Message> Decode(const char* type, const std::string& bytes) {
  std::unique_ptr<Message> m;
  if (VeskCloud::DecodePayload(type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size(), &m) != VeskCloud::PayloadStatus::kOk)
    return nullptr;
  return m;
}

// A name the message type lacks reads as empty. A name it has must be a singular string field,
// since reflection treats a type mismatch as a fatal usage error.
std::string Str(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f ? m.GetReflection()->GetString(m, f) : std::string();
}

// Widens int32 and int64 fields to one type, so callers need not know which the schema uses. An
// unknown name or another field type, such as uint32, reads as 0.
std::int64_t Int(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (!f) return 0;
  switch (f->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
      return m.GetReflection()->GetInt32(m, f);
    case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
      return m.GetReflection()->GetInt64(m, f);
    default:
      return 0;
  }
}

// Tells an unset field from one set to 0, which Int cannot do; PullMessages depends on it for
// "syncSend".
bool Has(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f && m.GetReflection()->HasField(m, f);
}

std::vector<std::string> Strings(const Message& m, const char* name) {
  std::vector<std::string> out;
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (!f || !f->is_repeated()) return out;
  const int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) out.push_back(m.GetReflection()->GetRepeatedString(m, f, i));
  return out;
}

void Set(Message& m, const char* name, const VeskCloud::PayloadValue& v) {
  VeskCloud::SetPayloadField(m, name, v);
}

std::string Encode(const Message& m) {
  std::string out;
  VeskCloud::EncodePayload(m, &out);
  return out;
}

// Fills one DownStreamMessage as `reader` sees `m`.
void FillDown(Message& d, const StoredMessage& m, bool sent, bool realtime) {
  // A sent private message names the peer as its other side; the direction
  // tells the reader it was its own.
  const bool group = IsGroupLike(m.type);
  Set(d, "fromUserId", sent && !group ? m.target : m.sender);
  Set(d, "type", static_cast<std::int64_t>(m.type));
  if (group) Set(d, "groupId", m.target);
  Set(d, "classname", m.classname);
  Set(d, "content", m.content);
  Set(d, "dataTime", m.time_ms);
  // The realtime bit is added to the outgoing copy alone, and the stored flags stay as they were:
  // 0x30 goes out as 0x31 on a realtime push and as 0x30 in a page.
  Set(d, "status", m.flags | (realtime ? kFlagRealtime : 0));
  Set(d, "msgId", m.uid);
  if (sent) Set(d, "direction", static_cast<std::int64_t>(1));
}

// `has_msg` is passed through as is, and its meaning belongs to the query: for message and
// chatroom pulls 1 marks the last page, for history queries 1 means more remains.
std::string HistoryPayload(const Page& page, std::int64_t sync_time, bool has_msg) {
  auto h = VeskCloud::NewPayload("HistoryMessagesO");
  if (!h) return {};
  const auto* list = h->GetDescriptor()->FindFieldByName("list");
  for (const PageEntry& e : page.entries) {
    Message* d = h->GetReflection()->AddMessage(h.get(), list);
    FillDown(*d, *e.message, e.sent, false);
  }
  Set(*h, "syncTime", sync_time);
  Set(*h, "hasMsg", static_cast<std::int64_t>(has_msg ? 1 : 0));
  return Encode(*h);
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, high half first: 0x3f becomes "3f", and the 16-byte digest gives 32
  // characters.
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// AddUnpushPeriodI carrying one text (and a period): the form of many
// requests and answers.
std::string TextAnswer(const std::string& text) {
  auto m = VeskCloud::NewPayload("AddUnpushPeriodI");
  if (!m) return {};
  Set(*m, "startTime", text);
  return Encode(*m);
}

}  // namespace

ImService::ImService(const UserTable& users, FaultSwitches& switches, Outbox& out)
    : users_(users), switches_(switches), out_(out) {
  // The schema has to be loaded before a payload is decoded or built. Settings from the users file
  // get rising versions in file order, and PullSettings needs that order for its binary search.
  VeskCloud::LoadPayloadSchema();
  for (const UserSetting& s : users_.settings) settings_.push_back({s, ++settings_version_});
}

bool ImService::Open(const std::string& data_path, std::string* error) {
  if (!data_path.empty() && !log_.Open(data_path, error)) return false;
  // Recipients are worked out again from today's users file and rooms.
  for (std::size_t i = 0; i < log_.size(); ++i) {
    // A refusal from Recipients is ignored here: it leaves `to` empty and the message is still
    // filed for its sender. Chatrooms are skipped because File does not use recipients for them.
    const StoredMessage& m = log_.at(i);
    std::vector<std::string> to;
    if (m.type != kChatroom) Recipients(m.sender, m.type, m.target, &to);
    File(m, to);
  }
  return true;
}

void ImService::OnLogin(std::uint64_t session, const std::string& user) {
  // One user may hold several sessions at once. Nothing checks for duplicates, so a session must
  // be reported once per login or it would receive each push twice.
  sessions_[user].push_back(session);
}

void ImService::OnLogout(std::uint64_t session, const std::string& user) {
  auto it = sessions_.find(user);
  if (it == sessions_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), session), list.end());
  // Dropping the empty list keeps the rule that a user found in sessions_ has at least one session
  // online.
  if (list.empty()) sessions_.erase(it);
}

void ImService::Answer(const Request& r, std::uint16_t status, const std::string& payload) {
  // Each path through OnQuery reaches this once, refusals included, so a client's query does not
  // stay open.
  out_.QueryAck(r.session, r.message_id, status, payload);
}

std::string ImService::ConversationKey(int type, const std::string& user,
                                       const std::string& target) const {
  if (IsGroupLike(type)) return std::to_string(type) + ":" + target;
  // Sorting the pair gives both directions one key: bob to alice and alice to bob are both
  // "1:alice|bob", while group g1 is "3:g1". minmax returns references, which stay valid here
  // because both arguments outlive the call.
  const auto& [a, b] = std::minmax(user, target);
  return std::to_string(type) + ":" + a + "|" + b;
}

// Appends who should receive a message from `sender`, leaving the sender out. On any status other
// than kStatusOk nothing has been appended, which Recall and Open rely on when they ignore the
// result.
std::uint16_t ImService::Recipients(const std::string& sender, int type, const std::string& target,
                                    std::vector<std::string>* out) const {
  if (type == kChatroom) {
    auto room = chatrooms_.find(target);
    // The sender must be in the room. Members are then walked by join sequence, so earlier joiners
    // are pushed to first.
    if (room == chatrooms_.end() || !room->second.joined.count(sender)) return kStatusNotInChatroom;
    for (const auto& [seq, m] : room->second.order)
      if (m != sender) out->push_back(m);
    return kStatusOk;
  }
  if (type == kDiscussion || type == kGroup) {
    auto g = users_.groups.find(target);
    if (g != users_.groups.end()) {
      for (const std::string& m : g->second)
        if (m != sender) out->push_back(m);
    } else {
      // A group the users file does not list reaches every known user.
      for (const std::string& m : users_.user_ids)
        if (m != sender) out->push_back(m);
    }
    return kStatusOk;
  }
  // The lookup is in the target's flags, not the sender's: when alice has blacklisted bob,
  // flags_["alice"] holds "black:bob". The key must keep the form that OnQuery builds for
  // "addBlack".
  auto black = flags_.find(target);
  if (black != flags_.end() && black->second.count("black:" + sender))
    return kStatusRejectedByBlacklist;
  // A message to oneself has no recipients. It is still filed as sent and still echoed to the
  // user's other sessions.
  if (target != sender) out->push_back(target);
  return kStatusOk;
}

// Enters a message in the indexes that the pulls read: the conversation for History and
// PullChatroom, the user for PullMessages. The sender's entry is marked as sent, and those of the
// recipients as received.
void ImService::File(const StoredMessage& m, const std::vector<std::string>& recipients) {
  log_.FileForConversation(ConversationKey(m.type, m.sender, m.target), m);
  if (m.type == kChatroom) return;  // rooms are pulled by room, not by user
  log_.FileForUser(m.sender, m, true);
  for (const std::string& r : recipients) log_.FileForUser(r, m, false);
}

void ImService::OnPublish(const Request& r) {
  const int type = MessageTopicType(r.topic);
  if (type != 0) {
    SendMessage(r, type);
  } else if (r.topic == "recallMsg") {
    Recall(r);
  } else if (r.qos > 0) {
    // Other topics are dropped but still acknowledged, with an empty UID, so a sender that asked
    // for an acknowledgement is not left waiting.
    out_.PubAck(r.session, false, r.message_id, kStatusOk, os::WallMs(), "");
  }
}

void ImService::SendMessage(const Request& r, int type) {
  auto up = Decode("UpStreamMessage", r.payload);
  // This time serves the refusals below. An accepted message is acknowledged with the time it
  // carries itself, so sender and readers see the same value.
  const std::int64_t now = os::WallMs();
  if (!up || r.target.empty()) {
    if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, kStatusBadRequest, now, "");
    return;
  }
  std::vector<std::string> to;
  // Checked before anything is stored, so a refused message leaves nothing behind in the log or
  // the indexes.
  if (std::uint16_t refused = Recipients(r.user, type, r.target, &to); refused != kStatusOk) {
    if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, refused, now, "");
    return;
  }
  const std::int64_t bits = Int(*up, "sessionId");
  StoredMessage m;
  m.sender = r.user;
  m.type = type;
  m.target = r.target;
  m.classname = Str(*up, "classname");
  m.content = Str(*up, "content");
  // Translates the sender's bits into the receiver's: a sessionId of 0x05 (store and mention)
  // becomes 0x10 | 0x40 = 0x50. Other bits of the sessionId are dropped.
  m.flags = (bits & kSenderStore ? kFlagStore : 0) | (bits & kSenderCount ? kFlagCount : 0) |
            (bits & kSenderMention ? kFlagMention : 0);
  // The topic cannot be empty here, because it matched a base in MessageTopicType; "ppMsg" is
  // kept, "ppMsgS" is not.
  const bool keep = r.topic.back() != kStatusTopicSuffix;
  // Declared outside the branch because `sent` may point at it until the end of the method.
  StoredMessage transient;
  const StoredMessage* sent = nullptr;
  if (keep) {
    sent = log_.Add(std::move(m));
    // When the log does not take the message, stop before filing or pushing, so that no one sees a
    // message the sender was told had failed.
    if (!sent) {
      if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, kStatusBadRequest, now, "");
      return;
    }
    File(*sent, to);
  } else {
    // Gives the message its time and UID without adding it to the log. It is not filed either, so
    // a recipient who is offline now will not get it from a later pull.
    transient = log_.Stamp(std::move(m));
    sent = &transient;
  }
  // Queued ahead of the pushes and the echo. A publish with qos 0 gets no acknowledgement, whether
  // it was accepted or refused.
  if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, kStatusOk, sent->time_ms, sent->uid);
  Route(*sent, to, keep);
  EchoToOtherSessions(r, *sent, r.topic, r.target, true);
}

void ImService::Route(const StoredMessage& m, const std::vector<std::string>& recipients,
                      bool kept) {
  // A notification merely tells the client to pull, so it suits messages that a pull can find. One
  // that was not kept is pushed in full even when the switch is on.
  const bool notify = kept && switches_.Get().notify;
  std::string payload;
  if (notify) {
    auto n = VeskCloud::NewPayload("NotifyMsg");
    if (!n) return;
    Set(*n, "type", m.type == kChatroom ? kNotifyChatroom : kNotifyPrivate);
    Set(*n, "time", m.time_ms);
    if (m.type == kChatroom) Set(*n, "chrmId", m.target);
    payload = Encode(*n);
  }
  // Names the conversation from the reader's side: the group or room itself, or for a private
  // message the person who wrote it.
  const std::string& push_target = IsGroupLike(m.type) ? m.target : m.sender;
  for (const std::string& user : recipients) {
    auto it = sessions_.find(user);
    // Offline recipients are skipped; a kept message waits for them in the log.
    if (it == sessions_.end()) continue;
    if (!notify) {
      auto d = VeskCloud::NewPayload("DownStreamMessage");
      if (!d) return;
      FillDown(*d, m, false, switches_.Get().realtime);
      payload = Encode(*d);
    }
    // Message ids are taken per session, so two sessions of one user each get their own.
    for (std::uint64_t s : it->second)
      out_.Publish(s, false, out_.NextMessageId(s), notify ? "s_ntf" : "s_msg", push_target,
                   payload);
  }
}

void ImService::EchoToOtherSessions(const Request& r, const StoredMessage& m,
                                    const std::string& topic, const std::string& target, bool dup) {
  auto it = sessions_.find(r.user);
  if (it == sessions_.end()) return;
  for (std::uint64_t s : it->second) {
    // The session that published already has its PUBACK; the echo is for the user's other devices.
    if (s == r.session) continue;
    // One id serves both the publish and the acknowledgement after it, so the client can match the
    // time and UID to the message just echoed.
    const std::uint16_t id = out_.NextMessageId(s);
    // Sends the request's own bytes, so the other sessions receive the upstream form and not a
    // DownStreamMessage.
    out_.Publish(s, dup, id, topic, target, r.payload);
    // The final time and UID follow as a repeated acknowledgement.
    if (dup) out_.PubAck(s, true, id, kStatusOk, m.time_ms, m.uid);
  }
}

// A recall is stored as a new message in the conversation of the original, which itself stays in
// the log. Readers learn of it the way they learn of other messages, by push, pull or history.
void ImService::Recall(const Request& r) {
  auto up = Decode("UpStreamMessage", r.payload);
  const std::int64_t now = os::WallMs();
  const StoredMessage* original =
      up ? log_.FindUid(JsonStringMember(Str(*up, "content"), "messageUId")) : nullptr;
  // A message can be recalled by its own sender alone. An unknown UID and someone else's message
  // get the same kStatusRecallRefused; kStatusBadRequest is kept for a payload that does not
  // decode.
  if (!up || !original || original->sender != r.user) {
    if (r.qos > 0)
      out_.PubAck(r.session, false, r.message_id, up ? kStatusRecallRefused : kStatusBadRequest,
                  now, "");
    return;
  }
  std::vector<std::string> to;
  if (original->type == kChatroom) {
    // The status is ignored: if the user has since left the room, `to` stays empty and no one is
    // pushed to, but the notice is still stored for the room's later pulls.
    Recipients(r.user, kChatroom, original->target, &to);
  } else if (IsGroupLike(original->type)) {
    Recipients(r.user, original->type, original->target, &to);
  } else if (original->target != r.user) {
    to.push_back(original->target);  // a recall reaches the peer even after a blacklisting
  }
  const std::int64_t bits = Int(*up, "sessionId");
  StoredMessage notice;
  notice.sender = r.user;
  notice.type = original->type;
  notice.target = original->target;
  notice.classname = Str(*up, "classname");
  notice.content = Str(*up, "content");
  // The mention bit is not carried over: a sessionId of 0x07 gives 0x30, where SendMessage would
  // give 0x70.
  notice.flags = (bits & kSenderStore ? kFlagStore : 0) | (bits & kSenderCount ? kFlagCount : 0);
  const StoredMessage* kept = log_.Add(std::move(notice));
  if (!kept) {
    if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, kStatusBadRequest, now, "");
    return;
  }
  File(*kept, to);
  if (r.qos > 0) out_.PubAck(r.session, false, r.message_id, kStatusOk, kept->time_ms, kept->uid);
  Route(*kept, to, true);
  // Like any own message: the dup PUBACK gives the other sessions the UID
  // and time, so their stored copy is found by the next pull.
  EchoToOtherSessions(r, *kept, "recallMsg", kept->target, true);
}

void ImService::OnQuery(const Request& r) {
  const std::string& t = r.topic;
  if (t == "pullMsg") return PullMessages(r);
  if (t == "chrmPull") return PullChatroom(r);
  if (t == "joinChrm" || t == "joinChrmR") return JoinChatroom(r, t == "joinChrmR");
  if (t == "exitChrm") return QuitChatroom(r);
  if (t == "queryChrmI") return ChatroomInfo(r);
  // Several flag topics also start with "qry", such as "qryDPush" and "qryUnpush". They pass this
  // test because their remainder is not a history kind.
  if (t.rfind("qry", 0) == 0 && HistoryTopicType(t, 3) != 0)
    return History(r, HistoryTopicType(t, 3));
  if (t.rfind("clean", 0) == 0 && HistoryTopicType(t, 5) != 0)
    return CleanHistory(r, HistoryTopicType(t, 5));
  // Yes/no settings keyed by the text the request carries.
  auto text_of = [&](std::string* text) {
    // False means the payload did not decode. An empty text is a separate case, which the caller
    // refuses too.
    auto m = Decode("AddUnpushPeriodI", r.payload);
    if (!m) return false;
    *text = Str(*m, "startTime");
    return true;
  };
  struct FlagTopic {
    const char* topic;
    const char* prefix;
    enum { kSet, kClear, kQuery } op;
    bool yes_is_ok;  // the query answers 0 for "yes" (blacklist) or 1 (blocks)
  };
  // Each row ties a topic to a key prefix and an operation: "addBlack" with the text "bob" sets
  // "black:bob" for the requesting user. The prefixes keep the four kinds apart in one map per
  // user, so a new kind needs a prefix that does not begin another.
  static const FlagTopic kFlags[] = {
      {"addBlack", "black:", FlagTopic::kSet, true},
      {"rmBlack", "black:", FlagTopic::kClear, true},
      {"blackStat", "black:", FlagTopic::kQuery, true},
      {"blkPPush", "ppush:", FlagTopic::kSet, false},
      {"unblkPPush", "ppush:", FlagTopic::kClear, false},
      {"qryPPush", "ppush:", FlagTopic::kQuery, false},
      {"blkDPush", "dpush:", FlagTopic::kSet, false},
      {"unblkDPush", "dpush:", FlagTopic::kClear, false},
      {"qryDPush", "dpush:", FlagTopic::kQuery, false},
      {"addBlock", "block:", FlagTopic::kSet, false},
      {"rmBlock", "block:", FlagTopic::kClear, false},
      {"blockStat", "block:", FlagTopic::kQuery, false},
  };
  for (const FlagTopic& f : kFlags) {
    if (t != f.topic) continue;
    std::string text;
    // An empty text would make the key a bare prefix, which ListFlags would then return as an
    // empty id.
    if (!text_of(&text) || text.empty()) return Answer(r, kStatusBadRequest);
    if (f.op == FlagTopic::kQuery) return QueryFlag(r, f.prefix + text, f.yes_is_ok);
    return SetFlag(r, f.prefix + text, f.op == FlagTopic::kSet);
  }
  if (t == "getBlack") return ListFlags(r, "black:", false);
  if (t == "getBlock") return ListFlags(r, "block:", true);
  if (t == "qryUnpush") {
    auto q = VeskCloud::NewPayload("QueryUnpushPeriodO");
    if (!q) return Answer(r, kStatusBadRequest);
    auto it = users_.quiet_hours.find(r.user);
    Set(*q, "isUnpush", static_cast<std::int64_t>(it != users_.quiet_hours.end() ? 1 : 0));
    // The start and period are filled in for users with quiet hours; for others isUnpush is 0 and
    // both stay unset.
    if (it != users_.quiet_hours.end()) {
      Set(*q, "startTime", it->second.start_time);
      Set(*q, "period", static_cast<std::int64_t>(it->second.period_minutes));
    }
    return Answer(r, kStatusOk, Encode(*q));
  }
  if (t == "qnTkn") {
    auto in = Decode("DownUserExtendO", r.payload);
    auto tok = VeskCloud::NewPayload("QNupTokenO");
    if (!in || !tok) return Answer(r, kStatusBadRequest);
    // The deadline is 3,600,000 ms, one hour, after the answer is built.
    Set(*tok, "deadline", os::WallMs() + kUploadTokenLifeMs);
    Set(*tok, "token", "imserver-upload-" + std::to_string(Int(*in, "nothing")) + "-" + r.user);
    return Answer(r, kStatusOk, Encode(*tok));
  }
  // Both answers are computed from the request with nothing stored, so the same input gives the
  // same result. The URL depends on the kind, classname and content; the call key also depends on
  // the user, so two users get different keys.
  if (t == "qnUrl" || t == "qryVoipK") {
    auto in = Decode("UpStreamMessage", r.payload);
    if (!in) return Answer(r, kStatusBadRequest);
    const std::string kind = std::to_string(Int(*in, "sessionId"));
    if (t == "qnUrl")
      return Answer(r, kStatusOk,
                    TextAnswer("http://imserver.invalid/files/" + kind + "/" +
                               Md5Hex(Str(*in, "classname") + "/" + Str(*in, "content"))));
    return Answer(r, kStatusOk,
                  TextAnswer("imserver-call-key-" + kind + "-" +
                             Md5Hex(r.user + "/" + Str(*in, "classname"))));
  }
  if (t == "getUserStatus") return UserStatus(r);
  if (t == "setUserStatus") return SetUserStatus(r);
  if (t == "subUserStatus") return SubscribeStatus(r);
  if (t == "pullUS") return PullSettings(r);
  if (t == "pullMp") return PullAccounts(r);
  // delRelation and anything this service keeps nothing for.
  Answer(r, kStatusOk);
}

void ImService::PullMessages(const Request& r) {
  auto req = Decode("SyncRequestMsg", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  const std::int64_t received_after = Int(*req, "syncTime");
  // Sent and received messages have separate cursors. A request without syncSend uses the received
  // one for both; a syncSend present as 0 is taken as it is.
  const std::int64_t sent_after = Has(*req, "syncSend") ? Int(*req, "syncSend") : received_after;
  // At least 1, since a negative setting would turn into a huge size_t in the cast below.
  const int page_size = std::max(1, switches_.Get().page_size);
  Page page = log_.Pull(r.user, received_after, sent_after, static_cast<std::size_t>(page_size));
  // An empty page hands the client's own time back, so its cursor does not fall to 0 and fetch
  // everything again.
  const std::int64_t sync =
      page.entries.empty() ? received_after : page.entries.back().message->time_ms;
  // hasMsg 1 tells the client this page is the last.
  Answer(r, kStatusOk, HistoryPayload(page, sync, page.last));
}

void ImService::PullChatroom(const Request& r) {
  auto req = Decode("ChrmPullMsg", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  auto room = chatrooms_.find(r.target);
  if (room == chatrooms_.end() || !room->second.joined.count(r.user))
    return Answer(r, kStatusNotInChatroom);
  const std::int64_t after = Int(*req, "syncTime");
  const std::int64_t count = Int(*req, "count");
  // A count of 0 or less means the client left the choice to the server's page size.
  const std::size_t limit =
      static_cast<std::size_t>(count > 0 ? count : std::max(1, switches_.Get().page_size));
  // The newest `limit` messages after the time, oldest first.
  Page newest = log_.History(ConversationKey(kChatroom, r.user, r.target), 0, false, limit, after);
  // History gave the newest first, so the page is turned round; the last entry is then the newest,
  // and its time becomes the next cursor.
  std::reverse(newest.entries.begin(), newest.entries.end());
  // The conversation index is shared by its readers, so which side a message is on has to be
  // worked out for this one.
  for (PageEntry& e : newest.entries) e.sent = e.message->sender == r.user;
  const std::int64_t sync = newest.entries.empty() ? after : newest.entries.back().message->time_ms;
  // Reported as the last page even if more matched: with a limit of 20 and 50 new messages, the
  // newest 20 are returned and the cursor moves past the other 30.
  Answer(r, kStatusOk, HistoryPayload(newest, sync, true));
}

void ImService::JoinChatroom(const Request& r, bool existing) {
  if (r.target.empty()) return Answer(r, kStatusBadRequest);
  auto it = chatrooms_.find(r.target);
  if (existing && it == chatrooms_.end()) return Answer(r, kStatusChatroomNotFound);
  // Creates the room when it is missing. With `existing` set, that case was already refused above.
  Chatroom& room = chatrooms_[r.target];
  const std::uint64_t seq = room.next_seq;
  // emplace leaves a present member alone, so joining twice keeps the first join time and place.
  // The sequence advances on a real insertion, which keeps `joined` and `order` in step, one entry
  // each per member.
  if (room.joined.emplace(r.user, Chatroom::Member{os::WallMs(), seq}).second) {
    room.order.emplace(seq, r.user);
    ++room.next_seq;
  }
  Answer(r, kStatusOk);
}

void ImService::QuitChatroom(const Request& r) {
  auto it = chatrooms_.find(r.target);
  if (it != chatrooms_.end()) {
    auto member = it->second.joined.find(r.user);
    if (member != it->second.joined.end()) {
      // `order` goes first because its key is read from the member entry that the next line
      // destroys. An emptied room stays in the map, so ChatroomInfo reports 0 members and not
      // kStatusChatroomNotFound.
      it->second.order.erase(member->second.seq);
      it->second.joined.erase(member);
    }
  }
  Answer(r, kStatusOk);
}

void ImService::ChatroomInfo(const Request& r) {
  auto req = Decode("ChannelInfosI", r.payload);
  auto info = VeskCloud::NewPayload("ChatroomInfoO");
  if (!req || !info) return Answer(r, kStatusBadRequest);
  auto it = chatrooms_.find(r.target);
  if (it == chatrooms_.end()) return Answer(r, kStatusChatroomNotFound);
  const Chatroom& room = it->second;
  // "page" carries the largest number of members to list. With 0 or less the list is empty, but
  // userTotalNums still gives the full count.
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(0, Int(*req, "page")));
  const bool latest_first = Int(*req, "number") == kChatroomOrderLatest;
  Set(*info, "userTotalNums", static_cast<std::int64_t>(room.order.size()));
  const auto* list = info->GetDescriptor()->FindFieldByName("userInfos");
  // The entry's "token" field carries the member id and "deadline" the join time. at() throws if a
  // member of `order` is absent from `joined`, so both must be changed together.
  auto add = [&](const std::string& member) {
    Message* e = info->GetReflection()->AddMessage(info.get(), list);
    Set(*e, "token", member);
    Set(*e, "deadline", room.joined.at(member).joined_ms);
  };
  std::size_t n = 0;
  // With a, b and c joined in that order and a count of 2, latest first lists c, b and the other
  // order lists a, b.
  if (latest_first) {
    for (auto it = room.order.rbegin(); it != room.order.rend() && n < count; ++it, ++n)
      add(it->second);
  } else {
    for (auto it = room.order.begin(); it != room.order.end() && n < count; ++it, ++n)
      add(it->second);
  }
  Answer(r, kStatusOk, Encode(*info));
}

void ImService::History(const Request& r, int type) {
  auto req = Decode("HistoryMsgI", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  const std::string target = Str(*req, "targetId");
  const std::string key = ConversationKey(type, r.user, target);
  // The time up to which this user cleaned the conversation, or 0 if that was not done. It is kept
  // per user, so the other side still sees its full history.
  std::int64_t floor = 0;
  if (auto u = cleaned_.find(r.user); u != cleaned_.end())
    if (auto c = u->second.find(key); c != u->second.end()) floor = c->second;
  const std::int64_t count = std::max<std::int64_t>(1, Int(*req, "count"));
  Page page = log_.History(key, Int(*req, "time"), Int(*req, "order") == kOrderNewer,
                           static_cast<std::size_t>(count), floor);
  for (PageEntry& e : page.entries) e.sent = e.message->sender == r.user;
  // The last entry is the furthest the page reached in the order asked for; an empty page gives 0.
  const std::int64_t sync = page.entries.empty() ? 0 : page.entries.back().message->time_ms;
  // Here hasMsg 1 tells the reader that more history remains.
  Answer(r, kStatusOk, HistoryPayload(page, sync, !page.last));
}

void ImService::CleanHistory(const Request& r, int type) {
  auto req = Decode("HistoryMsgI", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  const std::string key = ConversationKey(type, r.user, Str(*req, "targetId"));
  // A time of 0 or less means clean up to now.
  const std::int64_t time = Int(*req, "time") > 0 ? Int(*req, "time") : os::WallMs();
  std::int64_t& floor = cleaned_[r.user][key];
  // The floor moves forward and not back: with a floor of 500, a request for 300 leaves 500. No
  // message is deleted, and PullMessages does not look at the floor.
  floor = std::max(floor, time);
  Answer(r, kStatusOk);
}

void ImService::SetFlag(const Request& r, const std::string& key, bool on) {
  auto m = Decode("AddUnpushPeriodI", r.payload);
  // Setting a flag again overwrites its period. Clearing one that is not set is answered as
  // success too.
  if (on)
    flags_[r.user][key] = m ? static_cast<int>(Int(*m, "period")) : 0;
  else if (auto it = flags_.find(r.user); it != flags_.end())
    it->second.erase(key);
  Answer(r, kStatusOk);
}

void ImService::QueryFlag(const Request& r, const std::string& key, bool yes_is_ok) {
  auto it = flags_.find(r.user);
  const bool yes = it != flags_.end() && it->second.count(key);
  // For "blackStat" a listed user gives kStatusOk and an unlisted one kStatusQueryOther; for the
  // push and block queries it is the reverse, as kStatusOk there means not blocked.
  Answer(r, yes == yes_is_ok ? kStatusOk : kStatusQueryOther);
}

void ImService::ListFlags(const Request& r, const std::string& prefix, bool periods) {
  // Both payloads have a "users" field, but of different kinds: entries with a period in the
  // first, bare ids in the second.
  auto out = VeskCloud::NewPayload(periods ? "GetBlockerO" : "ChannelInvitationI");
  if (!out) return Answer(r, kStatusBadRequest);
  auto it = flags_.find(r.user);
  if (it != flags_.end()) {
    const auto* users = out->GetDescriptor()->FindFieldByName("users");
    // Keys sharing a prefix lie together in the ordered map, so the walk starts at the first and
    // ends at the next kind: after "black:a" and "black:b", "block:x" stops it.
    for (auto f = it->second.lower_bound(prefix);
         f != it->second.end() && f->first.compare(0, prefix.size(), prefix) == 0; ++f) {
      const std::string id = f->first.substr(prefix.size());
      if (!periods) {
        Set(*out, "users", id);
        continue;
      }
      Message* e = out->GetReflection()->AddMessage(out.get(), users);
      Set(*e, "startTime", id);
      Set(*e, "period", static_cast<std::int64_t>(f->second));
    }
  }
  Answer(r, kStatusOk, Encode(*out));
}

void ImService::UserStatus(const Request& r) {
  auto it = status_.find(r.target);
  Answer(r, kStatusOk, TextAnswer(it == status_.end() ? kDefaultStatus : it->second));
}

void ImService::SetUserStatus(const Request& r) {
  auto req = Decode("ChannelInfosI", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  // The status number arrives in "page" and is kept as text, the form in which both UserStatus and
  // the push send it.
  const std::string text = std::to_string(Int(*req, "page"));
  status_[r.user] = text;
  // The setter is answered before the watchers are told, so a failure to build the push below does
  // not affect the result. Watchers who are offline miss it and have to ask with "getUserStatus".
  Answer(r, kStatusOk);
  auto subs = subscribers_.find(r.user);
  if (subs == subscribers_.end()) return;
  auto info = VeskCloud::NewPayload("UserInfo");
  if (!info) return;
  Set(*info, "userId", r.user);
  Set(*info, "userName", text);
  const std::string payload = Encode(*info);
  for (const std::string& watcher : subs->second) {
    auto s = sessions_.find(watcher);
    if (s == sessions_.end()) continue;
    for (std::uint64_t id : s->second)
      out_.Publish(id, false, out_.NextMessageId(id), "s_stat", r.user, payload);
  }
}

void ImService::SubscribeStatus(const Request& r) {
  auto req = Decode("ChannelInvitationI", r.payload);
  if (!req) return Answer(r, kStatusBadRequest);
  // Indexed by the user being watched, so that a status change finds its watchers directly.
  // Logging out does not remove a subscription; pushes resume at the next login.
  for (const std::string& u : Strings(*req, "users")) subscribers_[u].insert(r.user);
  Answer(r, kStatusOk);
}

void ImService::PullSettings(const Request& r) {
  auto req = Decode("SyncRequestMsg", r.payload);
  auto h = VeskCloud::NewPayload("HistoryMessagesO");
  if (!req || !h) return Answer(r, kStatusBadRequest);
  // The sync time here is a settings version and not a clock time; the answer's dataTime and
  // syncTime are versions as well.
  const std::int64_t after = Int(*req, "syncTime");
  const auto* list = h->GetDescriptor()->FindFieldByName("list");
  std::int64_t newest = after;
  // settings_ is in version order: start at the first newer one.
  auto first = std::upper_bound(settings_.begin(), settings_.end(), after,
                                [](std::int64_t v, const Setting& s) { return v < s.version; });
  for (auto it = first; it != settings_.end(); ++it) {
    // Versions are counted across all users, so one user's settings may have gaps between them.
    if (it->value.user_id != r.user) continue;
    Message* d = h->GetReflection()->AddMessage(h.get(), list);
    Set(*d, "fromUserId", it->value.target_id);
    Set(*d, "type", static_cast<std::int64_t>(it->value.type));
    Set(*d, "classname", it->value.key);
    Set(*d, "content", it->value.value);
    Set(*d, "dataTime", it->version);
    Set(*d, "status", static_cast<std::int64_t>(0));
    newest = std::max(newest, it->version);
  }
  Set(*h, "syncTime", std::max(newest, after));
  // Everything newer is sent in one answer, so it is marked as the last page, as in PullMessages.
  Set(*h, "hasMsg", static_cast<std::int64_t>(1));
  Answer(r, kStatusOk, Encode(*h));
}

void ImService::PutSetting(const UserSetting& s) {
  // Appended with the next version, which keeps settings_ sorted for PullSettings. An older value
  // of the same key is not replaced: both are returned, the newer one later.
  settings_.push_back({s, ++settings_version_});
  auto it = sessions_.find(s.user_id);
  if (it == sessions_.end()) return;
  auto note = VeskCloud::NewPayload("SyncRequestMsg");
  if (!note) return;
  // The push carries the version and not the setting, so the client fetches the value with
  // "pullUS". A user who is offline gets it by pulling after the next login.
  Set(*note, "syncTime", settings_version_);
  Set(*note, "ispolling", static_cast<std::int64_t>(0));
  const std::string payload = Encode(*note);
  for (std::uint64_t id : it->second)
    out_.Publish(id, false, out_.NextMessageId(id), "s_us", "", payload);
}

void ImService::PullAccounts(const Request& r) {
  auto req = Decode("QNupTokenO", r.payload);
  auto out = VeskCloud::NewPayload("PullMpO");
  if (!req || !out) return Answer(r, kStatusBadRequest);
  std::vector<std::string> ids;
  std::int64_t newest = 0;
  for (const PublicAccount& a : users_.public_accounts) {
    ids.push_back(a.id);
    newest = std::max(newest, a.time_ms);
  }
  // Sorted so that the digest depends on which accounts exist and not on their order in the users
  // file: "b", "a" and "a", "b" both hash "ab".
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const std::string& id : ids) joined += id;
  const std::string digest = ids.empty() ? "" : Md5Hex(joined);
  // Two tests, because each misses something: the digest changes when an account is added or
  // removed, the newest time when one is edited. With status 0 the client's copy is current and no
  // list is sent.
  const bool same = Str(*req, "token") == digest && Int(*req, "deadline") >= newest;
  Set(*out, "status", static_cast<std::int64_t>(same ? 0 : 1));
  if (!same) {
    const auto* info = out->GetDescriptor()->FindFieldByName("info");
    for (const PublicAccount& a : users_.public_accounts) {
      Message* e = out->GetReflection()->AddMessage(out.get(), info);
      Set(*e, "mpid", a.id);
      Set(*e, "name", a.name);
      Set(*e, "type", a.type);
      Set(*e, "time", a.time_ms);
      if (!a.portrait_url.empty()) Set(*e, "portraitUrl", a.portrait_url);
      if (!a.extra.empty()) Set(*e, "extra", a.extra);
    }
  }
  Answer(r, kStatusOk, Encode(*out));
}

}  // namespace imserver
