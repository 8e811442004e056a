// JSON forms of the records: Message, Conversation, AccountInfo, UserInfo,
// MentionedInfo and the list serializers.
#include <gtest/gtest.h>

#include "chatcore/model/account_info.h"
#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/conversation.h"
#include "chatcore/model/list_serializers.h"
#include "chatcore/model/message.h"
#include "chatcore/model/testing/recording_platform.h"
#include "chatcore/model/user_define_content.h"

namespace VeskIM {
namespace {

// Returns the concrete type so that a test can still reach its members; assigning it to
// Message::content converts it to the base pointer.
std::unique_ptr<TextMessageContent> Text(const std::string& s) {
  auto c = std::make_unique<TextMessageContent>();
  c->content = s;
  return c;
}

// Leaves sentTime, messageUid and content at their defaults, so serialize() omits the members that
// depend on them. Many expected strings below rely on that and on these exact values.
Message BaseMessage() {
  Message m;
  m.conversationType = 1;
  m.targetId = "peer";
  m.direction = 2;
  m.senderUserId = "alice";
  m.status = 0;
  m.messageId = 7;
  return m;
}

TEST(MessageJson, SerializeOptionalMembers) {
  struct Case {
    const char* name;
    std::int64_t sentTime;
    bool withContent;
    const char* uid;
    const char* expected;
  };
  // The rows switch the optional members on singly and then all together. In the last one the
  // quotes around you are escaped twice, once in the content's own JSON and again when that text
  // becomes a string member, which gives three backslashes before each quote.
  const Case cases[] = {
      {"bare", 0, false, "",
       R"({"conversationType":1,"targetId":"peer","direction":2,"senderUserId":"alice","status":0,"messageId":7})"},
      {"time_only", 1700000000123, false, "",
       R"({"conversationType":1,"targetId":"peer","direction":2,"senderUserId":"alice","status":0,"sentTime":1700000000123,"messageId":7})"},
      {"uid_only", 0, false, "U-1",
       R"({"conversationType":1,"targetId":"peer","direction":2,"senderUserId":"alice","status":0,"messageId":7,"messageUid":"U-1"})"},
      {"everything", 1700000000123, true, "U-1",
       R"({"conversationType":1,"targetId":"peer","direction":2,"senderUserId":"alice","status":0,"sentTime":1700000000123,"objectName":"QX:TxtMsg","content":"{\"content\":\"hi \\\"you\\\"\"}","messageId":7,"messageUid":"U-1"})"},
  };
  for (const Case& c : cases) {
    Message m = BaseMessage();
    m.sentTime = c.sentTime;
    m.messageUid = c.uid;
    if (c.withContent) m.content = Text("hi \"you\"");
    // Comparing the full text also fixes the order of the members, not just their presence. The
    // row name tells which case failed.
    EXPECT_EQ(m.serialize(), c.expected) << c.name;
  }
}

TEST(MessageJson, SerializeKeepsUtf8AndLogsAtDebug) {
  testing::RecordingPlatform platform;
  // Declared after the platform, so the scope ends before the object it points to is destroyed.
  testing::RecordingPlatformScope scope(&platform);
  Message m = BaseMessage();
  m.targetId = "\xE4\xBD\xA0\xE5\xA5\xBD";  // two CJK characters, copied byte for byte
  m.content = Text("line1\nline2");
  const std::string json = m.serialize();
  EXPECT_NE(json.find("\"targetId\":\"\xE4\xBD\xA0\xE5\xA5\xBD\""), std::string::npos);
  // The line break becomes a backslash and an n in the content's JSON, and that backslash is
  // doubled when the text is embedded in the message.
  EXPECT_NE(json.find(R"("content":"{\"content\":\"line1\\nline2\"}")"), std::string::npos);
  EXPECT_TRUE(platform.logged("Message", "serialize", kLogDebug));
}

// The content exists but its serialized text is empty. Both members must still appear, since
// serialize() tests the pointer and not the text.
TEST(MessageJson, VideoAndStatusContentTravelAsEmptyString) {
  Message m = BaseMessage();
  m.content = std::make_unique<VideoMessageContent>();
  EXPECT_NE(m.serialize().find(R"("objectName":"QX:VidMsg","content":"")"), std::string::npos);
  m.content = std::make_unique<StatusMessageContent>();
  EXPECT_NE(m.serialize().find(R"("objectName":"QX:StatusMsg","content":"")"), std::string::npos);
}

TEST(MessageJson, UnserializeReadsEnvelopeContent) {
  // Tests may run alone or in another order, so each one that reads an envelope registers the
  // factories itself.
  ContentRegistry::shared().addBuiltInFactories();
  Message m;
  // Three JSON texts are nested here: the message, the envelope in its "content", and the object
  // inside the envelope. The outer "objectName" is present to show that only the one in the
  // envelope selects the class.
  m.unserialize(
      R"({"conversationType":3,"targetId":"g1","direction":2,"senderUserId":"bob","status":1,)"
      R"("sentTime":1700000000999,"messageId":42,"messageUid":"ignored","objectName":"ignored",)"
      R"("content":"{\"objectName\":\"QX:TxtMsg\",\"object\":\"{\\\"content\\\":\\\"yo\\\"}\"}"})");
  EXPECT_EQ(m.conversationType, 3);
  EXPECT_EQ(m.targetId, "g1");
  EXPECT_EQ(m.direction, 2);
  EXPECT_EQ(m.senderUserId, "bob");
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.sentTime, 1700000000999);
  EXPECT_EQ(m.messageId, 42);
  // unserialize() does not read "messageUid", so the default stays even though the text carries
  // one.
  EXPECT_EQ(m.messageUid, "");
  auto* text = dynamic_cast<TextMessageContent*>(m.content.get());
  // Stops the test here if the class is wrong; the next line would otherwise use a null pointer.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->content, "yo");
}

TEST(MessageJson, UnserializeContentEdgeCases) {
  ContentRegistry::shared().addBuiltInFactories();
  {  // unknown object name: unknown content with an empty name, holding the text
    Message m;
    m.unserialize(R"({"content":"{\"objectName\":\"QX:Nope\",\"object\":\"{\\\"a\\\":1}\"}"})");
    auto* unknown = dynamic_cast<UnknownMessageContent*>(m.content.get());
    ASSERT_NE(unknown, nullptr);
    // The name QX:Nope is lost, while the object text below survives unchanged.
    EXPECT_EQ(unknown->getObjectName(), "");
    EXPECT_EQ(unknown->data, R"({"a":1})");
  }
  {  // "content" that does not parse to an object removes the content
    Message m;
    m.content = Text("old");
    // The value is a string, so it reaches the envelope parser and fails there. The null result
    // replaces the old content, while "targetId", read earlier, keeps its new value.
    m.unserialize(R"({"targetId":"t","content":"not json"})");
    EXPECT_EQ(m.content, nullptr);
    EXPECT_EQ(m.targetId, "t");
  }
  {  // text that is not an object leaves everything as it was
    Message m = BaseMessage();
    m.content = Text("keep");
    // Covers empty text, an array, a string, a truncated object and a number. The truncated one
    // names "targetId", yet nothing is taken from it, because fields are read only after the whole
    // text has parsed.
    for (const char* bad : {"", "[1,2]", "\"str\"", "{\"targetId\":", "42"}) {
      m.unserialize(bad);
      EXPECT_EQ(m.targetId, "peer") << bad;
      ASSERT_NE(m.content, nullptr) << bad;
    }
  }
  {  // members of the wrong kind are skipped
    Message m = BaseMessage();
    // A number in quotes is not converted: "3" leaves the type at 1.
    m.unserialize(R"({"conversationType":"3","targetId":5,"sentTime":"x"})");
    EXPECT_EQ(m.conversationType, 1);
    EXPECT_EQ(m.targetId, "peer");
    EXPECT_EQ(m.sentTime, 0);
  }
}

TEST(MessageJson, CopyIsDeep) {
  Message a = BaseMessage();
  a.content = Text("one");
  // This line uses the copy constructor, and the assignment to `c` further down uses the copy
  // assignment. Both have to clone, so changing one message must not show in another.
  Message b = a;
  static_cast<TextMessageContent*>(b.content.get())->content = "two";
  EXPECT_EQ(static_cast<TextMessageContent*>(a.content.get())->content, "one");
  Message c;
  c = b;
  EXPECT_EQ(static_cast<TextMessageContent*>(c.content.get())->content, "two");
  EXPECT_NE(c.content.get(), b.content.get());
  Message d;
  // The copy of `d` has a null content, and moving it in releases the content `c` owned.
  c = d;  // assigning a message without content drops the old content
  EXPECT_EQ(c.content, nullptr);
}

TEST(ConversationJson, Serialize) {
  Conversation empty;
  empty.title = "t";
  // A title alone gives empty text, not an empty object. The list test at the end sets only the
  // target id and does get an object.
  EXPECT_EQ(empty.serialize(), "");

  Conversation c;
  c.conversationType = 3;
  c.targetId = "g1";
  c.title = "Team";
  c.draft = "dr";
  c.unreadCount = 4;
  c.hasUnreadMention = true;
  c.isTop = true;
  c.isHidden = false;
  c.isBlocked = true;
  c.matchCount = 2;
  c.latestMsg = BaseMessage();
  // The flags are expected as 1 and 0, not as true and false, and the latest message as a string
  // of JSON. The key spellings are part of the form and are fixed here as well.
  EXPECT_EQ(c.serialize(),
            R"({"targetId":"g1","conversationType":3,"title":"Team","draft":"dr","unreadCount":4,)"
            R"("m_hasUnreadMention":1,"isTop":1,"isHidden":0,"isBlocked":1,)"
            R"("lastestMsg":"{\"conversationType\":1,\"targetId\":\"peer\",\"direction\":2,)"
            R"(\"senderUserId\":\"alice\",\"status\":0,\"messageId\":7}","matchCount":2})");
}

TEST(ConversationJson, UnserializeReadsOnlyIdentity) {
  Conversation c;
  // The text also offers a title, a count and a flag, and the checks below expect these to stay at
  // their defaults.
  c.unserialize(R"({"targetId":"x","conversationType":4,"title":"T","unreadCount":9,"isTop":1})");
  EXPECT_EQ(c.targetId, "x");
  EXPECT_EQ(c.conversationType, 4);
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.unreadCount, 0);
  EXPECT_FALSE(c.isTop);
}

TEST(AccountInfoJson, AllFiveMembersAlways) {
  AccountInfo a;
  // Unset members appear as 0 or as empty strings, unlike a message, which leaves its optional
  // members out.
  EXPECT_EQ(a.serialize(), R"({"aType":0,"aId":"","aName":"","aUri":"","aExtra":""})");
  a.aType = 7;
  a.aId = "pub";
  a.aName = "News";
  a.aUri = "http://x/y.png";
  a.aExtra = "{}";
  const std::string json = a.serialize();
  EXPECT_EQ(json,
            R"({"aType":7,"aId":"pub","aName":"News","aUri":"http://x/y.png","aExtra":"{}"})");
  AccountInfo b;
  b.unserialize(json);
  // Comparing the text written after reading checks all five members in one step.
  EXPECT_EQ(b.serialize(), json);
}

TEST(UserInfoJson, Encode) {
  struct Case {
    const char* id;
    const char* name;
    const char* portrait;
    const char* expected;
  };
  // The first row has a name and a portrait but no id and gives empty text. The others show that
  // an empty name or portrait is left out, and that the portrait goes under "icon".
  const Case cases[] = {
      {"", "Name", "http://p", ""},
      {"u1", "", "", R"({"id":"u1"})"},
      {"u1", "Ann", "", R"({"id":"u1","name":"Ann"})"},
      {"u1", "", "http://p", R"({"id":"u1","icon":"http://p"})"},
      {"u1", "Ann", "http://p", R"({"id":"u1","name":"Ann","icon":"http://p"})"},
  };
  for (const Case& c : cases) {
    UserInfo u;
    u.id = c.id;
    u.name = c.name;
    u.portraitUri = c.portrait;
    EXPECT_EQ(u.encode(), c.expected) << c.id << "/" << c.name << "/" << c.portrait;
  }
}

TEST(UserInfoJson, Decode) {
  struct Case {
    const char* json;
    const char* id;
    const char* name;
    const char* portrait;
  };
  // "portrait" counts only when "icon" is missing: the second row has both and takes i, the third
  // has "portrait" alone and takes p.
  const Case cases[] = {
      {R"({"name":"Ann","icon":"i"})", "", "", ""},  // no id: nothing is read
      {R"({"id":"u","name":"Ann","icon":"i","portrait":"p"})", "u", "Ann", "i"},
      {R"({"id":"u","portrait":"p"})", "u", "", "p"},
      {R"({"id":"u","icon":5,"portrait":"p"})", "u", "", ""},  // "icon" present wins
      {"garbage", "", "", ""},
  };
  for (const Case& c : cases) {
    // A new record for each row makes an empty expected value mean that the field was never set.
    UserInfo u;
    u.decode(c.json);
    EXPECT_EQ(u.id, c.id) << c.json;
    EXPECT_EQ(u.name, c.name) << c.json;
    EXPECT_EQ(u.portraitUri, c.portrait) << c.json;
  }
}

TEST(MentionedInfoJson, Encode) {
  struct Case {
    std::int32_t type;
    std::vector<std::string> users;
    const char* content;
    bool alternate;
    const char* expected;
  };
  // Type 0 gives empty text in both forms, whatever else is set. Type 1 drops its ids, and type 2
  // with no ids omits "userIdList" instead of writing an empty array.
  const Case cases[] = {
      {0, {"a"}, "x", false, ""},
      {0, {}, "", true, ""},
      {1, {"a", "b"}, "", false, R"({"type":1})"},
      {1, {"a"}, "@all", false, R"({"type":1,"mentionedContent":"@all"})"},
      {2, {"a", "b"}, "", false, R"({"type":2,"userIdList":["a","b"]})"},
      {2, {}, "hey", false, R"({"type":2,"mentionedContent":"hey"})"},
      {2,
       {"a"},
       "hey",
       true,
       R"({"type":2,"userIdList":["a"],"mentionedContent":"hey","isMentionedMe":true})"},
  };
  for (const Case& c : cases) {
    MentionedInfo m;
    m.type = c.type;
    m.userIdList = c.users;
    m.mentionedContent = c.content;
    // Set in every row, so the primary form would fail these comparisons if it ever wrote the
    // flag.
    m.isMentionedMe = true;
    EXPECT_EQ(c.alternate ? m.encodeAlternate() : m.encode(), c.expected) << c.expected;
  }
}

TEST(MentionedInfoJson, Decode) {
  MentionedInfo m;
  m.userIdList = {"old"};
  m.isMentionedMe = true;
  // The list starts with "old" to show that ids are appended, and the 3 between the strings shows
  // that other kinds are skipped without ending the loop.
  m.decode(R"({"type":2,"userIdList":["a",3,"b"],"mentionedContent":"c","isMentionedMe":false})");
  EXPECT_EQ(m.type, 2);
  EXPECT_EQ(m.userIdList, (std::vector<std::string>{"old", "a", "b"}));
  EXPECT_EQ(m.mentionedContent, "c");
  EXPECT_TRUE(m.isMentionedMe);  // only the alternate form reads it

  MentionedInfo alt;
  alt.isMentionedMe = true;
  // The flag was set to true beforehand, so false can only come from the reset in the alternate
  // reader.
  alt.decodeAlternate(R"({"type":1})");
  EXPECT_FALSE(alt.isMentionedMe);  // absent means false
  alt.decodeAlternate(R"({"type":1,"isMentionedMe":true})");
  EXPECT_TRUE(alt.isMentionedMe);
}

TEST(ListJson, Forms) {
  EXPECT_EQ(serializeMessageList({}), R"({"list":[]})");
  EXPECT_EQ(serializeConversationList({}), R"({"list":[]})");
  EXPECT_EQ(serializeAccountList({}), R"({"list":[]})");
  EXPECT_EQ(serializeStoreValueList({}), R"({"list":[]})");

  // Fills the vector with two separate copies, so changing the second id to 8 leaves the first at
  // 7.
  std::vector<Message> messages(2, BaseMessage());
  messages[1].messageId = 8;
  EXPECT_EQ(serializeMessageList(messages),
            R"({"list":[{"obj":"{\"conversationType\":1,\"targetId\":\"peer\",\"direction\":2,)"
            R"(\"senderUserId\":\"alice\",\"status\":0,\"messageId\":7}"},)"
            R"({"obj":"{\"conversationType\":1,\"targetId\":\"peer\",\"direction\":2,)"
            R"(\"senderUserId\":\"alice\",\"status\":0,\"messageId\":8}"}]})");

  AccountInfo a;
  a.aId = "p";
  EXPECT_EQ(
      serializeAccountList({a}),
      R"({"list":[{"obj":"{\"aType\":0,\"aId\":\"p\",\"aName\":\"\",\"aUri\":\"\",\"aExtra\":\"\"}"}]})");
  // Stored values sit directly under "value" and are escaped once, whereas a record's JSON is
  // escaped as a whole.
  EXPECT_EQ(serializeStoreValueList({"v1", "a\"b"}),
            R"({"list":[{"value":"v1"},{"value":"a\"b"}]})");

  Conversation c;
  c.targetId = "t";
  std::vector<Conversation> conversations{c};
  const std::string list = serializeConversationList(conversations);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the conversation's remaining members to its own test.
  EXPECT_EQ(list.rfind(R"({"list":[{"obj":"{\"targetId\":\"t\",)", 0), 0u) << list;
}

}  // namespace
}  // namespace VeskIM
