// JSON forms of the content classes: encode order, decode rules, the shared
// tail, free-text members, base64 thumbnails and searchable words.
#include <gtest/gtest.h>

#include "chatcore/model/base64.h"
#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/testing/recording_platform.h"
#include "chatcore/model/user_define_content.h"

namespace VeskIM {
namespace {

// Six bytes make two whole base64 groups, so the text has no padding. The zero byte inside shows
// that the data is handled by length and not as a C string.
const std::vector<std::uint8_t> kThumb = {0x89, 'P', 'N', 'G', 0x00, 0xFF};
const char* const kThumb64 = "iVBORwD/";

// Mention type 2 is chosen because the user list is written with it, while type 1 leaves the list
// out. The user gets no portrait, so its JSON has two members.
void WithTail(MessageContent& c) {
  c.extra = "ex";
  c.user.id = "u1";
  c.user.name = "Ann";
  c.mentionedInfo.type = 2;
  c.mentionedInfo.userIdList = {"a"};
}
// A fragment without outer braces, to be put after a body and a comma.
const char* const kTail =
    R"("extra":"ex","user":{"id":"u1","name":"Ann"},"mentionedInfo":{"type":2,"userIdList":["a"]})";

// Encodes each class twice, first bare and then with the tail, and compares whole strings, so a
// moved, added or missing member fails the test.
TEST(ContentJson, EncodeMemberOrder) {
  TextMessageContent text;
  text.content = "hello";

  ImageMessageContent image;
  image.remoteUri = "http://h/i.png";
  image.thumbnail = kThumb;

  AudioMessageContent audio;
  // Five characters are not valid base64, which shows that voice content passes through as plain
  // text.
  audio.content = "AMR==";
  audio.duration = 12;

  VideoMessageContent video;
  // The video form turns slashes into backslashes, which JSON then doubles: /tmp/m/1 becomes
  // \tmp\m\1 and is written as \\tmp\\m\\1. The image address above keeps its slashes.
  video.remoteUri = "http://h/v/1.mp4";
  video.thumbnail = kThumb;
  video.localPath = "/tmp/m/1";

  // Without a local path "thumbnailPath" is left out, while "content" stays as an empty string.
  VideoMessageContent videoNoPath;
  videoNoPath.remoteUri = "v";

  FileMessageContent file;
  file.remoteUri = "http://h/f.zip";
  file.name = "f.zip";
  // Larger than the int32_t maximum of 2147483647, so writing the size as a signed 32-bit number
  // would give a negative value.
  file.size = 4000000000u;
  file.type = "zip";
  // Unlike the video paths, the file's path keeps its forward slashes.
  file.localPath = "/d/f.zip";

  CommandMessageContent command;
  command.name = "n";
  command.data = "d";

  NotificationMessageContent notification;
  notification.type = "t";
  notification.message = "m";

  CustomMessageContent custom;
  custom.content = "c";
  CustomMessageContent customTyped;
  customTyped.content = "c";
  customTyped.type = "k";

  StatusMessageContent status;
  status.content = "c";
  status.type = "k";

  struct Case {
    // Points at the locals above, which outlive the table. WithTail changes them through this
    // pointer.
    MessageContent* content;
    // The closing brace is left off as well, so the loop can add either "}" or a comma and the
    // tail.
    std::string expectedBody;  // without the tail
  };
  const Case cases[] = {
      {&text, R"({"content":"hello")"},
      {&image, std::string(R"({"imageUri":"http://h/i.png","content":")") + kThumb64 + "\""},
      {&audio, R"({"content":"AMR==","duration":12)"},
      {&video, std::string(R"({"vedioUri":"http:\\\\h\\v\\1.mp4","content":")") + kThumb64 +
                   R"(","thumbnailPath":"\\tmp\\m\\1")"},
      {&videoNoPath, R"({"vedioUri":"v","content":"")"},
      {&file,
       R"({"fileUrl":"http://h/f.zip","name":"f.zip","size":4000000000,"type":"zip","localPath":"/d/f.zip")"},
      {&command, R"({"name":"n","data":"d")"},
      {&notification, R"({"type":"t","message":"m")"},
      {&custom, R"({"content":"c")"},
      {&customTyped, R"({"content":"c","type":"k")"},
      {&status, R"({"content":"c","type":"k")"},
  };
  for (const Case& c : cases) {
    const std::string name = c.content->getObjectName();
    // The bare form must be checked first, because WithTail changes the content in place.
    EXPECT_EQ(c.content->encode(), c.expectedBody + "}") << name;
    WithTail(*c.content);
    std::string expected = c.expectedBody + ",";
    // The file form cannot be built by appending, so the expected text is replaced as a whole.
    if (dynamic_cast<FileMessageContent*>(c.content)) {
      // "extra" sits right after "fileUrl" in the file form.
      expected =
          R"({"fileUrl":"http://h/f.zip","extra":"ex","name":"f.zip","size":4000000000,"type":"zip","localPath":"/d/f.zip",)";
      expected +=
          R"("user":{"id":"u1","name":"Ann"},"mentionedInfo":{"type":2,"userIdList":["a"]}})";
    } else {
      expected += std::string(kTail) + "}";
    }
    EXPECT_EQ(c.content->encode(), expected) << name;
  }
}

// A user without an id is not written even when name and portrait are set, and mention type 0
// drops the whole mention with its text. With type 1 the mention appears, but its user list "a",
// "b" does not.
TEST(ContentJson, TailLeavesOutEmptyUserAndNoMention) {
  TextMessageContent text;
  text.content = "x";
  text.user.name = "no id";
  text.user.portraitUri = "p";
  text.mentionedInfo.type = 0;
  text.mentionedInfo.mentionedContent = "ignored";
  EXPECT_EQ(text.encode(), R"({"content":"x"})");
  text.mentionedInfo.type = 1;
  text.mentionedInfo.userIdList = {"a", "b"};
  EXPECT_EQ(text.encode(),
            R"({"content":"x","mentionedInfo":{"type":1,"mentionedContent":"ignored"}})");
}

TEST(ContentJson, MentionEncodeIsLogged) {
  testing::RecordingPlatform platform;
  // Declared after the platform, so it is destroyed first and does not outlive what it points to.
  testing::RecordingPlatformScope scope(&platform);
  TextMessageContent text;
  text.mentionedInfo.type = 1;
  // The result is dropped on purpose: the test is about the log line that encoding a mention
  // leaves.
  text.encode();
  EXPECT_TRUE(platform.logged("ddd", R"(the mentioned encode is {"type":1})", kLogDebug));
}

TEST(ContentJson, TextDecodeRules) {
  struct Case {
    const char* json;
    const char* content;
    const char* extra;
    const char* userId;
  };
  // An object as content is kept as compact JSON text: the space in [1, 2] goes, and "b" stays
  // ahead of "a". A user is accepted both as an object and as a string that itself holds JSON.
  const Case cases[] = {
      {R"({"content":"hi","extra":"e"})", "hi", "e", ""},
      {R"({"content":{"b":[1, 2],"a":"x"}})", R"({"b":[1,2],"a":"x"})", "", ""},
      {R"({"content":"hi","extra":{"k":1}})", "hi", R"({"k":1})", ""},
      {R"({"extra":"e","user":{"id":"u"}})", "", "", ""},  // no "content": nothing read
      {R"({"content":"c","user":{"id":"u","name":"n"}})", "c", "", "u"},
      {R"({"content":"c","user":"{\"id\":\"s\"}"})", "c", "", "s"},
      {"not json", "", "", ""},
  };
  for (const Case& c : cases) {
    TextMessageContent t;
    t.decode(c.json);
    EXPECT_EQ(t.content, c.content) << c.json;
    EXPECT_EQ(t.extra, c.extra) << c.json;
    EXPECT_EQ(t.user.id, c.userId) << c.json;
  }
  // Content comes from any sender: nesting a million deep must not exhaust
  // the stack.
  TextMessageContent deep;
  // The brackets are never closed, so the text is invalid too, and the content stays empty.
  deep.decode(R"({"content":)" + std::string(1'000'000, '['));
  EXPECT_EQ(deep.content, "");
}

// A number and an array are wrong kinds for free text, though an object is not. Each leaves its
// member unchanged and logs one error, so exactly two records show that a bad content does not
// stop the check of extra.
TEST(ContentJson, TextWrongKindsLogWhateverTheThreshold) {
  testing::RecordingPlatform platform;
  testing::RecordingPlatformScope scope(&platform, /*threshold=*/99);
  TextMessageContent t;
  t.content = "kept";
  t.extra = "kept extra";
  t.decode(R"({"content":5,"extra":[1]})");
  EXPECT_EQ(t.content, "kept");
  EXPECT_EQ(t.extra, "kept extra");
  EXPECT_TRUE(platform.logged("TxtMsgContent", "Message content invaild", kLogError));
  EXPECT_TRUE(platform.logged("TxtMsgContent", "extra invaild", kLogError));
  EXPECT_EQ(platform.records().size(), 2u);
}

TEST(ContentJson, MentionDecodeFromObjectOrString) {
  // The same mention, once as an object and once as a string of escaped JSON; both must decode
  // alike.
  for (const char* json :
       {R"({"content":"c","mentionedInfo":{"type":2,"userIdList":["x"]}})",
        R"({"content":"c","mentionedInfo":"{\"type\":2,\"userIdList\":[\"x\"]}"})"}) {
    TextMessageContent t;
    t.decode(json);
    EXPECT_EQ(t.mentionedInfo.type, 2) << json;
    EXPECT_EQ(t.mentionedInfo.userIdList, std::vector<std::string>{"x"}) << json;
    // Decoding fills in the list but does not work out whether the current user is in it.
    EXPECT_FALSE(t.mentionedInfo.isMentionedMe);
  }
}

// Each block reads one media class in full and, for a text that lacks its required member, checks
// that the members stay at their defaults.
TEST(ContentJson, MediaDecodeRules) {
  {
    ImageMessageContent i;
    i.decode(std::string(R"({"content":")") + kThumb64 +
             R"(","imageUri":"http://x","thumbnailPath":"C:\\p","extra":"e","user":{"id":"u"}})");
    EXPECT_EQ(i.thumbnail, kThumb);
    EXPECT_EQ(i.remoteUri, "http://x");
    EXPECT_EQ(i.localPath, "C:\\p");
    EXPECT_EQ(i.extra, "e");
    EXPECT_EQ(i.user.id, "u");
  }
  {
    ImageMessageContent i;
    i.decode(R"({"imageUri":"http://x"})");  // no "content": nothing read
    EXPECT_EQ(i.remoteUri, "");
  }
  {
    VideoMessageContent v;
    v.decode(std::string(R"({"content":")") + kThumb64 +
             R"(","vedioUri":"a\\b","thumbnailPath":"t"})");
    // Backslashes stay as they are on reading: decode does not undo the change that encode makes
    // to slashes.
    EXPECT_EQ(v.thumbnail, kThumb);
    EXPECT_EQ(v.remoteUri, "a\\b");
    EXPECT_EQ(v.localPath, "t");
    VideoMessageContent none;
    none.decode(R"({"vedioUri":"u"})");
    EXPECT_EQ(none.remoteUri, "");
  }
  {
    AudioMessageContent a;
    a.decode(R"({"content":"data","duration":9,"extra":"e"})");
    EXPECT_EQ(a.content, "data");
    EXPECT_EQ(a.duration, 9);
    // The duration is present but ignored, because "content" is missing.
    AudioMessageContent none;
    none.decode(R"({"duration":9})");
    EXPECT_EQ(none.duration, 0);
  }
  {
    FileMessageContent f;
    f.decode(
        R"({"fileUrl":"http://f","name":"n","size":3000000000,"type":"t","localPath":"/l","extra":"e"})");
    EXPECT_EQ(f.remoteUri, "http://f");
    EXPECT_EQ(f.name, "n");
    // Above the int32_t maximum, so the size must be read as unsigned.
    EXPECT_EQ(f.size, 3000000000u);
    EXPECT_EQ(f.type, "t");
    EXPECT_EQ(f.localPath, "/l");
    EXPECT_EQ(f.extra, "e");
    // The file form has no "content" to require; here a name alone is not enough for anything to
    // be read.
    FileMessageContent none;
    none.decode(R"({"name":"n"})");
    EXPECT_EQ(none.name, "");
  }
}

// The same user and mention are put into three forms whose decoders leave them alone, so the id
// stays empty and the mention type 0.
TEST(ContentJson, OtherDecodeRulesSkipTheTail) {
  const char* tail = R"("user":{"id":"u"},"mentionedInfo":{"type":1})";
  CommandMessageContent cmd;
  cmd.decode(std::string(R"({"name":"n","data":"d","extra":"e",)") + tail + "}");
  EXPECT_EQ(cmd.name, "n");
  EXPECT_EQ(cmd.data, "d");
  EXPECT_EQ(cmd.extra, "e");
  EXPECT_EQ(cmd.user.id, "");
  EXPECT_EQ(cmd.mentionedInfo.type, 0);

  NotificationMessageContent ntf;
  ntf.decode(std::string(R"({"type":"t","message":{"k":"v"},)") + tail + "}");
  EXPECT_EQ(ntf.type, "t");
  EXPECT_EQ(ntf.message, R"({"k":"v"})");
  EXPECT_EQ(ntf.user.id, "");

  CustomMessageContent custom;
  custom.decode(std::string(R"({"content":{"a":1},"type":"k","extra":"e",)") + tail + "}");
  EXPECT_EQ(custom.content, R"({"a":1})");
  EXPECT_EQ(custom.type, "k");
  EXPECT_EQ(custom.extra, "e");
  EXPECT_EQ(custom.user.id, "");
  CustomMessageContent none;
  none.decode(R"({"type":"k"})");
  EXPECT_EQ(none.type, "");
}

// Differs from encode in two ways: "content" is left out without thumbnail bytes instead of being
// written empty, and the path is written with backslashes, so /tmp/a/b becomes \tmp\a\b before
// JSON escaping.
TEST(ContentJson, ImageSerializeForm) {
  ImageMessageContent i;
  i.remoteUri = "http://h/i";
  i.localPath = "/tmp/a/b";
  EXPECT_EQ(i.serialize(), R"({"imageUri":"http://h/i","thumbnailPath":"\\tmp\\a\\b"})");
  i.thumbnail = kThumb;
  i.extra = "e";
  EXPECT_EQ(i.serialize(), std::string(R"({"imageUri":"http://h/i","content":")") + kThumb64 +
                               R"(","thumbnailPath":"\\tmp\\a\\b","extra":"e"})");
  ImageMessageContent back;
  back.unserialize(R"({"thumbnailPath":"p","imageUri":"u"})");  // no "content" needed
  EXPECT_EQ(back.localPath, "p");
  EXPECT_EQ(back.remoteUri, "u");
  EXPECT_TRUE(back.thumbnail.empty());
}

// A missing thumbnail is a warning and not a failure: the JSON still comes out, with an empty
// "content".
TEST(ContentJson, ImageThumbnailEmptyIsLogged) {
  testing::RecordingPlatform platform;
  testing::RecordingPlatformScope scope(&platform);
  ImageMessageContent i;
  EXPECT_EQ(i.encode(), R"({"imageUri":"","content":""})");
  EXPECT_TRUE(platform.logged("ImageMessageContent", "thumbnail empty", kLogWarning));
}

TEST(ContentJson, NotImplementedOverrides) {
  testing::RecordingPlatform platform;
  testing::RecordingPlatformScope scope(&platform);
  VideoMessageContent v;
  v.remoteUri = "r";
  EXPECT_EQ(v.serialize(), "");
  // The call logs a warning and reads nothing, so the address set above must survive.
  v.unserialize(R"({"content":"","vedioUri":"new"})");
  EXPECT_EQ(v.remoteUri, "r");
  EXPECT_TRUE(
      platform.logged("VideoMessageContent", "You not implement serialize function", kLogWarning));
  EXPECT_TRUE(platform.logged("VideoMessageContent", "You not implement unserialize function",
                              kLogWarning));

  StatusMessageContent s;
  EXPECT_EQ(s.serialize(), "");
  s.unserialize(R"({"content":"x"})");
  EXPECT_EQ(s.content, "");
  // Encoding still works for the status class, since it inherits it from the custom class.
  EXPECT_EQ(s.encode(), R"({"content":""})");
  EXPECT_TRUE(
      platform.logged("StatusMessageContent", "You not implement serialize function", kLogWarning));

  // Holds raw text that need not be JSON: "raw{" comes back unchanged. Its unserialize logs the
  // same warning as the others but does take the new text, and there is no factory to return.
  UnknownMessageContent u("QX:Odd", "raw{");
  EXPECT_EQ(u.serialize(), "raw{");
  u.unserialize("other");
  EXPECT_EQ(u.encode(), "other");
  EXPECT_EQ(u.getObjectName(), "QX:Odd");
  EXPECT_EQ(u.getFactory(), nullptr);
  EXPECT_TRUE(platform.logged("UnknownMessageContent", "You not implement unserialize function",
                              kLogWarning));
}

TEST(ContentJson, Base64) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // One, two and three bytes cover two, one and no padding characters.
  const Case cases[] = {{{}, ""},
                        {{'f'}, "Zg=="},
                        {{'f', 'o'}, "Zm8="},
                        {{'f', 'o', 'o'}, "Zm9v"},
                        {kThumb, kThumb64}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // 100000 bytes make 33334 groups and so 133336 characters, long enough to show that no line
  // breaks are inserted.
  std::vector<std::uint8_t> big(100000, 0xAB);
  const std::string encoded = Base64Encode(big);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(*Base64Decode(encoded), big);
  // "Zg=" fails on its length. In "Z===" the first "=" is at index 1, ahead of the last two
  // places, and in "Zg==Zg==" it is at index 2 of 8. The other two hold characters outside the
  // alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zm 9", "Zg==Zg==", "****"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  ImageMessageContent i;
  i.thumbnail = kThumb;
  // Eleven characters are not a multiple of four, so the decoder refuses the text.
  i.decode(R"({"content":"not base64!"})");
  EXPECT_EQ(i.thumbnail, kThumb);  // bad base64 keeps what was there
}

TEST(ContentJson, SearchableWords) {
  TextMessageContent t;
  t.content = "find me";
  FileMessageContent f;
  f.name = "report.pdf";
  ImageMessageContent i;
  CommandMessageContent c;
  // A command's name is set to show that it still gives no searchable word.
  c.name = "n";
  EXPECT_EQ(t.getSearchableWord(), "find me");
  EXPECT_EQ(f.getSearchableWord(), "report.pdf");
  EXPECT_EQ(i.getSearchableWord(), "");
  EXPECT_EQ(c.getSearchableWord(), "");

  struct Case {
    std::vector<std::string> keys;
    const char* json;
    const char* expected;
  };
  // Words come out key by key, and within a key in document order. For "title" then "desc" that is
  // t1, t2, d1: the object "n" is searched one level down, but "deep" inside it is not. The number
  // 5 is skipped, and a repeated member counts twice.
  const Case cases[] = {
      {{"title", "desc"},
       R"({"desc":"d1","title":"t1","n":{"title":"t2","deep":{"title":"no"}}})",
       "t1\nt2\nd1"},
      {{"title"}, R"({"title":5,"x":{"title":"in"}})", "in"},
      {{"title"}, R"({"other":"x"})", ""},
      {{"title"}, "not json", ""},
      {{}, R"({"title":"t"})", ""},
      {{"title"}, R"({"title":"a","title":"b"})", "a\nb"},
  };
  for (const Case& c : cases) {
    UserDefineMessageContentFactory factory("QX:Card", 3, c.keys);
    std::unique_ptr<MessageContent> content = factory.create();
    content->decode(c.json);
    // The original text comes back unchanged, even when it is not JSON.
    EXPECT_EQ(content->encode(), c.json);
    EXPECT_EQ(content->getSearchableWord(), c.expected) << c.json;
    EXPECT_EQ(content->getObjectName(), "QX:Card");
    // The copy must carry the search keys along with the text to give the same words.
    EXPECT_EQ(content->clone()->getSearchableWord(), c.expected);
  }
}

TEST(ContentJson, CloneIsDeepAndKeepsClass) {
  VideoMessageContent v;
  v.thumbnail = kThumb;
  v.remoteUri = "r";
  WithTail(v);
  std::unique_ptr<MessageContent> copy = v.clone();
  // Fails if clone returned a base class object instead of a video.
  auto* video = dynamic_cast<VideoMessageContent*>(copy.get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->encode(), v.encode());
  // Changing the copy must not reach the original, which shows that the thumbnail bytes are not
  // shared.
  video->thumbnail.clear();
  EXPECT_EQ(v.thumbnail, kThumb);
  EXPECT_TRUE(copy->isMediaContent());
  EXPECT_FALSE(TextMessageContent().isMediaContent());
  EXPECT_EQ(video->getMediaType(), kMediaVideo);
}

}  // namespace
}  // namespace VeskIM
