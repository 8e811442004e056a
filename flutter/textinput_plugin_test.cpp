// The text input and key event plugins over the in-memory messenger: the
// editing rules, the channel's replies and the fault guard.

#include "flutter/textinput_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/keyevent_plugin.h"
#include "flutter/navigation_plugin.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost {
namespace {

using testing::ConsoleCapture;
using ::testing::ElementsAre;
using testing::FakeCrashReporter;
using testing::InMemoryMessenger;
using ::testing::IsEmpty;
using testing::ScopedFakeCrashReporter;

// The plugin keeps its key codes private to its source file, so the raw GLFW values are repeated
// here, as the window callback would deliver them.
constexpr int kEscape = 256, kEnter = 257, kBackspace = 259, kDelete = 261, kRight = 262,
              kLeft = 263, kHome = 268, kEnd = 269;
constexpr int kShift = 1, kCtrl = 2;
constexpr int kRelease = 0, kPress = 1, kRepeat = 2;

// A messenger whose sends can be made to throw, to reach the fault guard.
class ThrowingMessenger : public InMemoryMessenger {
 public:
  bool throwOnSend = false;
  Status Send(std::string_view channel, std::span<const uint8_t> message) override {
    // Thrown before the base class records the message, so a failed send does not show up in
    // sent().
    if (throwOnSend) throw std::runtime_error("send exploded");
    return InMemoryMessenger::Send(channel, message);
  }
};

// Stands in for the window's clipboard. When told to throw it leaves `text` as it was, so a test
// can tell a failed copy from a completed one.
class FakeClipboard : public TextClipboard {
 public:
  std::string text;
  bool throws = false;
  void SetString(const std::string& t) override {
    if (throws) throw std::runtime_error("clipboard exploded");
    text = t;
  }
};

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Drives the plugin from both ends: call() plays the framework's side of the channel, the Glfw
// callbacks play the window, and sent() reads what went out. Each test gets a fresh messenger,
// clipboard and plugin.
class TextInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The navigation plugin is initialised too, since Escape sends through its channel.
    ASSERT_TRUE(navigation_->InitPlugin(messenger_).ok());
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
    // With a clipboard given, no test here needs a GLFW window or InitPluginGLFW.
    plugin_.SetClipboard(clipboard_);
  }

  // One call on "flutter/textinput"; the reply's text ("" for none).
  std::string call(const std::string& method, const std::string& argsJson) {
    // `argsJson` is pasted in unquoted, so it must itself be valid JSON, such as "null" or an
    // array.
    auto d = messenger_.Deliver("flutter/textinput",
                                bytes(R"({"method":")" + method + R"(","args":)" + argsJson + "}"));
    // Show and hide run as tasks, so the reply may come later than Deliver returns. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(d.reply->Wait());
    auto reply = d.reply->bytes();
    return reply ? text(*reply) : "<no reply>";
  }

  void setClient(const std::string& conf) {
    // Id 7 is the one sent() checks for. "[null]" is the JSON method codec's success envelope
    // around a null result.
    ASSERT_EQ(call("TextInput.setClient", "[7," + conf + "]"), "[null]");
  }
  // `t` goes into the JSON unescaped, so a quote, backslash or line break in it would break the
  // message.
  void setState(const std::string& t, int64_t base, int64_t extent) {
    ASSERT_EQ(call("TextInput.setEditingState",
                   R"({"text":")" + t + R"(","selectionBase":)" + std::to_string(base) +
                       R"(,"selectionExtent":)" + std::to_string(extent) + "}"),
              "[null]");
  }

  // What the host sent on a channel since the last look, summarised:
  // "state:<text>:<base>:<extent>", "action:<name>", "<method>" otherwise.
  std::vector<std::string> sent(const std::string& channel = "flutter/textinput") {
    std::vector<std::string> out;
    // Takes the messages from `seen_` onwards, so successive calls report disjoint stretches of
    // the traffic.
    auto all = messenger_.sent();
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i].channel != channel) continue;
      rapidjson::Document doc;
      doc.Parse(text(all[i].bytes).c_str());
      std::string method = doc["method"].GetString();
      const auto& args = doc["args"];
      if (method == "TextInputClient.updateEditingState") {
        // State messages must carry the id from setClient(); a test that picks another id has to
        // read the messenger directly.
        EXPECT_EQ(args[0].GetInt(), 7);
        const auto& s = args[1];
        out.push_back(std::string("state:") + s["text"].GetString() + ":" +
                      std::to_string(s["selectionBase"].GetInt64()) + ":" +
                      std::to_string(s["selectionExtent"].GetInt64()));
      } else if (method == "TextInputClient.performAction") {
        out.push_back(std::string("action:") + args[1].GetString());
      } else {
        out.push_back(method);
      }
    }
    // Moves past messages on other channels as well: those skipped by this look are not returned
    // by a later one that asks for their channel.
    seen_ = all.size();
    return out;
  }

  ThrowingMessenger messenger_;
  // Must be declared before `plugin_`, whose initialiser copies this pointer.
  std::shared_ptr<NavigationPlugin> navigation_ = std::make_shared<NavigationPlugin>();
  TextInputPlugin plugin_{navigation_};
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  size_t seen_ = 0;
};

// One event for either callback: `key` 0 selects the character callback with `ch`, another value
// the key callback with `mods` and `action`.
struct Step {
  int key = 0;  // 0: a character
  int mods = 0;
  int action = kPress;
  char32_t ch = 0;
};
Step K(int key, int mods = 0, int action = kPress) { return {key, mods, action, 0}; }
Step C(char32_t ch) { return {0, 0, 0, ch}; }

// One scenario: the configuration and state are set through the channel, the steps are played in
// order, and the messages and the clipboard are compared at the end. The indexes may lie outside
// the text.
struct EditCase {
  const char* name;
  const char* conf;  // client configuration JSON
  const char* text;
  int64_t base, extent;
  std::vector<Step> steps;
  std::vector<std::string> want;  // what the host sends, in order
  std::string clipboard;          // afterwards
};

// GoogleTest calls this to print a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Neither multiline nor upper-casing: Enter sends only the action and the final state.
constexpr const char* kSingle =
    R"({"inputType":{"name":"TextInputType.text"},"inputAction":"TextInputAction.send"})";
constexpr const char* kMulti =
    R"({"inputType":{"name":"TextInputType.multiline"},"inputAction":"TextInputAction.newline"})";
// Leaves out "inputAction", so Enter under this configuration would send an empty action name.
constexpr const char* kUpper =
    R"({"inputType":{"name":"TextInputType.text"},"textCapitalization":"TextCapitalization.characters"})";
constexpr const char* kWords =
    R"({"inputType":{"name":"TextInputType.text"},"textCapitalization":"TextCapitalization.words"})";

// Expected states read text:base:extent. In "foo bar", Ctrl+Backspace at 7 removes back to the
// word start at 4 and leaves "foo " with 4:4; Ctrl+Right goes from 0 to the word end at 3, then
// over the space to 7. Shift+Left and Shift+Right move the extent, while Shift+Home and Shift+End
// move the base, so Shift+Home at 5 gives 0:5. Removing a selection yields the same state twice,
// because KeyCallback sends once for the removal and once at its end.
const EditCase kEditCases[] = {
    {"TypeIntoEmpty", kSingle, "", 0, 0, {C('a')}, {"state:a:1:1"}, ""},
    {"CtrlBackspaceAt7", kSingle, "foo bar", 7, 7, {K(kBackspace, kCtrl)}, {"state:foo :4:4"}, ""},
    {"CtrlDeleteAt3", kSingle, "foo bar", 3, 3, {K(kDelete, kCtrl)}, {"state:foo:3:3"}, ""},
    {"CtrlRightTwice",
     kSingle,
     "foo bar",
     0,
     0,
     {K(kRight, kCtrl), K(kRight, kCtrl)},
     {"state:foo bar:3:3", "state:foo bar:7:7"},
     ""},
    {"CtrlLeftTwice",
     kSingle,
     "foo bar",
     7,
     7,
     {K(kLeft, kCtrl), K(kLeft, kCtrl)},
     {"state:foo bar:4:4", "state:foo bar:0:0"},
     ""},
    {"CtrlShiftLeftMovesExtent",
     kSingle,
     "foo bar",
     7,
     7,
     {K(kLeft, kCtrl | kShift)},
     {"state:foo bar:7:4"},
     ""},
    {"CtrlShiftRightMovesExtent",
     kSingle,
     "foo bar",
     1,
     1,
     {K(kRight, kCtrl | kShift)},
     {"state:foo bar:1:3"},
     ""},
    {"ShiftHomeAt5", kSingle, "foo bar", 5, 5, {K(kHome, kShift)}, {"state:foo bar:0:5"}, ""},
    {"HomeThenShiftEnd",
     kSingle,
     "foo bar",
     5,
     5,
     {K(kHome), K(kEnd, kShift)},
     {"state:foo bar:0:0", "state:foo bar:7:0"},
     ""},
    {"End", kSingle, "foo bar", 2, 2, {K(kEnd)}, {"state:foo bar:7:7"}, ""},
    {"LeftCollapsesSelectionToExtent",
     kSingle,
     "foo bar",
     1,
     4,
     {K(kLeft)},
     {"state:foo bar:4:4"},
     ""},
    {"RightStepsAndStopsAtEnd",
     kSingle,
     "ab",
     1,
     1,
     {K(kRight), K(kRight)},
     {"state:ab:2:2", "state:ab:2:2"},
     ""},
    {"ShiftLeftAtStartStays", kSingle, "ab", 0, 0, {K(kLeft, kShift)}, {"state:ab:0:0"}, ""},
    {"ShiftRightGrowsExtent",
     kSingle,
     "ab",
     0,
     0,
     {K(kRight, kShift), K(kRight, kShift, kRepeat)},
     {"state:ab:0:1", "state:ab:0:2"},
     ""},
    {"BackspaceAndDelete",
     kSingle,
     "abc",
     1,
     1,
     {K(kBackspace), K(kDelete)},
     {"state:bc:0:0", "state:c:0:0"},
     ""},
    {"BackspaceAtStartAndDeleteAtEnd",
     kSingle,
     "ab",
     0,
     0,
     {K(kBackspace), K(kEnd), K(kDelete)},
     {"state:ab:0:0", "state:ab:2:2", "state:ab:2:2"},
     ""},
    {"BackspaceRemovesSelectionAndSendsTwice",
     kSingle,
     "foo bar",
     1,
     5,
     {K(kBackspace, kCtrl)},
     {"state:far:1:1", "state:far:1:1"},
     ""},
    {"DeleteRemovesBackwardSelection",
     kSingle,
     "foo bar",
     5,
     1,
     {K(kDelete)},
     {"state:far:1:1", "state:far:1:1"},
     ""},
    {"CtrlShiftBackspaceDeletesAllBefore",
     kSingle,
     "foo bar",
     5,
     5,
     {K(kBackspace, kCtrl | kShift)},
     {"state:ar:0:0"},
     ""},
    {"CtrlShiftDeleteDeletesAllAfter",
     kSingle,
     "foo bar",
     2,
     2,
     {K(kDelete, kCtrl | kShift)},
     {"state:fo:2:2"},
     ""},
    {"CtrlEnterIsDoneAndInsertsNothing",
     kMulti,
     "ab",
     1,
     1,
     {K(kEnter, kCtrl)},
     {"action:TextInputAction.done"},
     ""},
    {"EnterInMultiline",
     kMulti,
     "ab",
     1,
     1,
     {K(kEnter)},
     {"state:a\nb:2:2", "action:TextInputAction.newline", "state:a\nb:2:2"},
     ""},
    {"EnterInSingleLine",
     kSingle,
     "ab",
     1,
     1,
     {K(kEnter)},
     {"action:TextInputAction.send", "state:ab:1:1"},
     ""},
    {"EmojiAdvancesByOne",
     kSingle,
     "ab",
     1,
     1,
     {C(U'😀'), K(kRight)},
     {"state:a😀b:2:2", "state:a😀b:3:3"},
     ""},
    {"SelectAllThenCut",
     kSingle,
     "foo bar",
     3,
     3,
     {K('A', kCtrl), K('X', kCtrl)},
     {"state:foo bar:0:7", "state::0:0"},
     "foo bar"},
    {"CopySelection", kSingle, "foo bär", 7, 4, {K('C', kCtrl)}, {"state:foo bär:7:4"}, "bär"},
    {"CopyEmptySelectionLeavesClipboard",
     kSingle,
     "foo",
     1,
     1,
     {K('C', kCtrl)},
     {"state:foo:1:1"},
     ""},
    {"ShortcutWithoutControlChangesNothing",
     kSingle,
     "foo",
     1,
     1,
     {K('A'), K('X', kShift)},
     {"state:foo:1:1", "state:foo:1:1"},
     ""},
    {"ReleaseIsIgnored", kSingle, "foo", 1, 1, {K(kBackspace, 0, kRelease)}, {}, ""},
    {"RepeatActsAsPress", kSingle, "foo", 3, 3, {K(kBackspace, 0, kRepeat)}, {"state:fo:2:2"}, ""},
    {"TypingReplacesSelection", kSingle, "foo bar", 0, 3, {C('x')}, {"state:x bar:1:1"}, ""},
    // White space is Unicode's: no-break space separates words, a zero-width
    // space does not.
    {"NoBreakSpaceIsWhiteSpace",
     kSingle,
     "foo\u00a0bar",
     7,
     7,
     {K(kLeft, kCtrl)},
     {"state:foo\u00a0bar:4:4"},
     ""},
    {"ZeroWidthSpaceIsNot",
     kSingle,
     "foo\u200bbar",
     7,
     7,
     {K(kLeft, kCtrl)},
     {"state:foo\u200bbar:0:0"},
     ""},
    {"IdeographicSpaceBeforeWord",
     kSingle,
     "ab\u3000\u3000cd",
     0,
     0,
     {K(kRight, kCtrl), K(kRight, kCtrl)},
     {"state:ab\u3000\u3000cd:2:2", "state:ab\u3000\u3000cd:6:6"},
     ""},
    {"CapitalizationCharacters",
     kUpper,
     "",
     0,
     0,
     {C('a'), C(U'é'), C(U'ß')},
     {"state:A:1:1", "state:AÉ:2:2", "state:AÉß:3:3"},
     ""},
    {"CapitalizationWordsLeavesCase", kWords, "", 0, 0, {C('a')}, {"state:a:1:1"}, ""},
    // Indexes beyond the text are clamped where an editing key reads them;
    // a key that edits nothing sends them back as stored.
    {"OutOfRangeBackspace", kSingle, "abc", 10, 12, {K(kBackspace)}, {"state:ab:2:2"}, ""},
    {"OutOfRangeCtrlBackspace",
     kSingle,
     "ab cd",
     99,
     99,
     {K(kBackspace, kCtrl)},
     {"state:ab :3:3"},
     ""},
    {"OutOfRangeDelete",
     kSingle,
     "abc",
     10,
     10,
     {K(kDelete, kCtrl | kShift)},
     {"state:abc:3:3"},
     ""},
    {"OutOfRangeLeftRight",
     kSingle,
     "abc",
     50,
     50,
     {K(kLeft), K(kRight, kCtrl)},
     {"state:abc:2:2", "state:abc:3:3"},
     ""},
    {"OutOfRangeCharacter", kSingle, "abc", 50, 60, {C('x')}, {"state:abcx:4:4"}, ""},
    {"OutOfRangeShiftHome", kSingle, "abc", 5, 99, {K(kHome, kShift)}, {"state:abc:0:3"}, ""},
    {"OutOfRangeCopy", kSingle, "abc", 1, 99, {K('C', kCtrl)}, {"state:abc:1:3"}, "bc"},
    {"OutOfRangeOtherKey", kSingle, "abc", 10, 12, {K('Q')}, {"state:abc:10:12"}, ""},
};

class TextInputEditing : public TextInput, public ::testing::WithParamInterface<EditCase> {};

TEST_P(TextInputEditing, KeysAndCharacters) {
  const EditCase& c = GetParam();
  setClient(c.conf);
  setState(c.text, c.base, c.extent);
  // Accepting a state must send nothing back; an echo here would otherwise appear as the first
  // message of the scenario.
  ASSERT_THAT(sent(), IsEmpty());
  for (const Step& s : c.steps) {
    if (s.key == 0)
      plugin_.GlfwCharCallback(static_cast<unsigned int>(s.ch));
    else
      plugin_.GlfwKeyCallback(s.key, 9, s.action, s.mods);
  }
  // Compares the full list, so a surplus or missing message fails as well as a wrong one.
  EXPECT_EQ(sent(), c.want);
  // The clipboard starts empty in each test, so an empty expectation means that nothing was
  // copied.
  EXPECT_EQ(clipboard_->text, c.clipboard);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TextInputEditing, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the raw bytes, which pins the order of the members as well as their values. The state
// given carries an upstream affinity and composing indexes of -1, and the fixed values in the
// reply show that they are not echoed.
TEST_F(TextInput, StateMessageIsExactJson) {
  ASSERT_EQ(call("TextInput.setClient", R"([3,{"inputType":{"name":"TextInputType.text"}}])"),
            "[null]");
  ASSERT_EQ(
      call(
          "TextInput.setEditingState",
          R"({"text":"ab","selectionBase":1,"selectionExtent":1,"selectionAffinity":"TextAffinity.upstream","selectionIsDirectional":true,"composingBase":-1,"composingExtent":-1})"),
      "[null]");
  ASSERT_TRUE(messenger_.sent().empty());
  // Inserted at 1 in "ab", the character moves both indexes to 2: it counts as one although it
  // takes two bytes in UTF-8.
  plugin_.GlfwCharCallback(U'ü');
  plugin_.GlfwKeyCallback(kEnter, 36, kPress, kCtrl);
  auto all = messenger_.sent();
  // One state for the character and one action for Ctrl+Enter, which returns before the usual
  // closing update.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].channel, "flutter/textinput");
  EXPECT_EQ(
      text(all[0].bytes),
      R"({"method":"TextInputClient.updateEditingState","args":[3,{"text":"aüb","selectionBase":2,)"
      R"("selectionExtent":2,"selectionAffinity":"TextAffinity.downstream","selectionIsDirectional":false,)"
      R"("composingBase":0,"composingExtent":0}]})");
  EXPECT_EQ(text(all[1].bytes),
            R"({"method":"TextInputClient.performAction","args":[3,"TextInputAction.done"]})");
}

TEST_F(TextInput, NegativeSelectionPutsCursorAtEndAndSendsState) {
  ConsoleCapture console;
  setClient(kSingle);
  setState("héllo", -1, -1);
  // The text has five code points, so the cursor lands on 5, and the correction goes out without a
  // key being pressed.
  EXPECT_THAT(sent(), ElementsAre("state:héllo:5:5"));
  EXPECT_THAT(
      console.host_lines(),
      ElementsAre("deskhost: recover from wrong editingState: invalid text selection: "
                  "selectionBase:-1, selectionExtent:-1. Refer to deskhost-desktop/deskhost#221"));
  // Shows that the repaired cursor is really stored: Backspace at 5 removes the last letter.
  plugin_.GlfwKeyCallback(kBackspace, 22, kPress, 0);
  EXPECT_THAT(sent(), ElementsAre("state:héll:4:4"));
}

TEST_F(TextInput, NewClientKeepsTextAndClearClientStopsEditing) {
  setClient(kSingle);
  setState("abc", 3, 3);
  // No editing state follows this setClient, so the text checked below is the one set for client
  // 7.
  ASSERT_EQ(call("TextInput.setClient", R"([8,{"inputAction":"TextInputAction.go"}])"), "[null]");
  EXPECT_EQ(plugin_.client_id(), 8);
  EXPECT_EQ(plugin_.client_conf().input_action, "TextInputAction.go");
  EXPECT_EQ(plugin_.editing().word, U"abc");
  EXPECT_EQ(call("TextInput.clearClient", "null"), "[null]");
  // With the id back at 0, both callbacks return before they touch the model or the channel.
  plugin_.GlfwCharCallback('x');
  plugin_.GlfwKeyCallback(kBackspace, 22, kPress, 0);
  EXPECT_TRUE(messenger_.sent().empty());
  EXPECT_EQ(plugin_.editing().word, U"abc");
}

// One rejected call and its complete reply, in the codec's error envelope of "error", message and
// null. `withClient` decides whether client 7 is set first, which setEditingState needs to get as
// far as decoding.
struct ErrorCase {
  const char* name;
  bool withClient;
  const char* method;
  const char* args;
  const char* reply;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The messages are built from the inside out: a base of 1.5 gives "cannot decode number as
// integer", then the key is put in front, then the handler's own text.
const ErrorCase kErrorCases[] = {
    {"StateWithoutClient", false, "TextInput.setEditingState", R"({"text":"a"})",
     R"(["error","cannot set editing state when no client is selected",null])"},
    {"StateTextNotText", true, "TextInput.setEditingState", R"({"text":5})",
     R"(["error","failed to decode json arguments for handleSetEditingState: text: cannot decode number as text",null])"},
    {"StateBaseNotInteger", true, "TextInput.setEditingState",
     R"({"text":"a","selectionBase":1.5})",
     R"(["error","failed to decode json arguments for handleSetEditingState: selectionBase: cannot decode number as integer",null])"},
    {"StateNotObject", true, "TextInput.setEditingState", R"([1,2])",
     R"(["error","failed to decode json arguments for handleSetEditingState: cannot decode array as object",null])"},
    {"ClientNotArray", false, "TextInput.setClient", R"({"a":1})",
     R"(["error","failed to decode json arguments for handleSetClient: cannot decode object as array",null])"},
    {"ClientIDNotNumber", false, "TextInput.setClient", R"(["x",{}])",
     R"(["error","failed to decode clientID for handleSetClient: cannot decode string as number",null])"},
    {"ClientConfNotObject", false, "TextInput.setClient", R"([1,"conf"])",
     R"(["error","failed to decode clientConf for handleSetClient: cannot decode string as object",null])"},
    {"ClientInputTypeNotObject", false, "TextInput.setClient", R"([1,{"inputType":"x"}])",
     R"(["error","failed to decode clientConf for handleSetClient: inputType: cannot decode string as object",null])"},
};

class TextInputErrors : public TextInput, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(TextInputErrors, AnswerWrappedError) {
  const ErrorCase& c = GetParam();
  if (c.withClient) setClient(kSingle);
  // Installed after the client is set, so the single line expected below belongs to the rejected
  // call.
  ConsoleCapture console;
  EXPECT_EQ(call(c.method, c.args), c.reply);
  EXPECT_THAT(sent(), IsEmpty());
  // A failed setClient changes nothing.
  EXPECT_EQ(plugin_.client_id(), c.withClient ? 7 : 0);
  ASSERT_EQ(console.host_lines().size(), 1u);
  EXPECT_THAT(console.host_lines()[0], ::testing::StartsWith("deskhost: handler for method '"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TextInputErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A report is two events, the captured exception and then a flush with a five-second limit. An
// empty `message` matches whatever text the exception has.
void expectOneReport(FakeCrashReporter& reporter, const std::string& message) {
  auto events = reporter.events();
  // ASSERT leaves only this helper, not the calling test; it protects the two index accesses
  // below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FakeCrashReporter::Event::Kind::kCapture);
  EXPECT_THAT(events[0].exception.message, ::testing::HasSubstr(message));
  EXPECT_EQ(events[1].kind, FakeCrashReporter::Event::Kind::kFlush);
  EXPECT_EQ(events[1].timeout, std::chrono::milliseconds(5000));
}

TEST_F(TextInput, ShortClientArrayIsReportedAndRepliesEmpty) {
  ScopedFakeCrashReporter reporter;
  // The id is there but the configuration is not, so raw.at(1) throws. The reply keeps its preset
  // null, and the id stays 0 because it is stored only after both have been decoded.
  EXPECT_EQ(call("TextInput.setClient", "[5]"), "[null]");
  EXPECT_EQ(plugin_.client_id(), 0);
  expectOneReport(*reporter, "");
  // The type is checked here and not the text, because the wording of this exception differs
  // between standard libraries.
  EXPECT_EQ(reporter->events()[0].exception.type_name, "std::out_of_range");
  // The plugin carries on.
  setClient(kSingle);
  plugin_.GlfwCharCallback('z');
  EXPECT_THAT(sent(), ElementsAre("state:z:1:1"));
}

TEST_F(TextInput, FaultInKeyOrCharacterCallbackIsReportedAndSwallowed) {
  setClient(kSingle);
  // Everything is selected, since copy leaves before the clipboard call when the selection is
  // empty.
  setState("abc", 0, 3);
  {
    // Each block has its own reporter, so the check for exactly one report starts from nothing.
    ScopedFakeCrashReporter reporter;
    clipboard_->throws = true;
    plugin_.GlfwKeyCallback('C', 54, kPress, kCtrl);
    expectOneReport(*reporter, "clipboard exploded");
    // The throw leaves KeyCallback before its closing update, so no state follows the failed copy.
    EXPECT_THAT(sent(), IsEmpty());
  }
  {
    ScopedFakeCrashReporter reporter;
    messenger_.throwOnSend = true;
    // The insertion happens before the send, so the model already holds the character when the
    // exception is swallowed.
    plugin_.GlfwCharCallback('q');
    expectOneReport(*reporter, "send exploded");
    messenger_.throwOnSend = false;
  }
  {
    ScopedFakeCrashReporter reporter;
    messenger_.throwOnSend = true;
    // The negative selection makes the handler send a correction from inside the call. That send
    // throws, and the framework still gets the preset null reply.
    EXPECT_EQ(call("TextInput.setEditingState",
                   R"({"text":"x","selectionBase":-1,"selectionExtent":-1})"),
              "[null]");
    expectOneReport(*reporter, "send exploded");
    messenger_.throwOnSend = false;
  }
}

TEST_F(TextInput, EscapePopsRouteOnTheNavigationChannelOnly) {
  setClient(kSingle);
  plugin_.GlfwKeyCallback(kEscape, 9, kPress, 0);
  plugin_.GlfwKeyCallback(kEscape, 9, kRelease, 0);
  auto all = messenger_.sent();
  // Counts the messages of all channels: the release added nothing, and the press sent no editing
  // state.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel, "flutter/navigation");
  EXPECT_EQ(text(all[0].bytes), R"({"method":"popRoute","args":null})");

  // Without a client too; a failed send is printed.
  ConsoleCapture console;
  ASSERT_EQ(call("TextInput.clearClient", "null"), "[null]");
  // Here a send fails by returning an error, not by throwing, so PopRoute prints it and the crash
  // reporter has no part.
  messenger_.SetFailSends(true);
  plugin_.GlfwKeyCallback(kEscape, 9, kPress, 0);
  EXPECT_THAT(console.host_lines(),
              ElementsAre("deskhost: failed to pop route after escape key press: "
                          "failed to send methodcall: failed to send message"));
}

TEST(TextInputOwnNavigation, PopRouteWithoutNavigationPlugin) {
  InMemoryMessenger messenger;
  // Built without a navigation plugin, so InitPlugin opens a navigation channel of its own; the
  // message must look the same as through the shared one.
  TextInputPlugin plugin;
  ASSERT_TRUE(plugin.InitPlugin(messenger).ok());
  plugin.GlfwKeyCallback(kEscape, 9, kPress, 0);
  auto all = messenger.sent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel, "flutter/navigation");
  EXPECT_EQ(text(all[0].bytes), R"({"method":"popRoute","args":null})");
}

TEST_F(TextInput, ShowAndHideCallTheVirtualKeyboardHooks) {
  // The hooks run on the tasks of their handlers, possibly on another thread, hence the atomics.
  // call() waits for the reply, so the counts are complete when they are read.
  std::atomic<int> shows{0}, hides{0};
  plugin_.SetVirtualKeyboard([&] { ++shows; }, [&] { ++hides; });
  EXPECT_EQ(call("TextInput.show", "null"), "[null]");
  EXPECT_EQ(call("TextInput.hide", "null"), "[null]");
  EXPECT_EQ(call("TextInput.hide", "null"), "[null]");
  EXPECT_EQ(shows.load(), 1);
  EXPECT_EQ(hides.load(), 2);
}

// Random keys, characters and editing states, with selections anywhere from
// negative to far beyond the text: nothing may reach the crash reporter, and
// every editing key leaves both indexes inside the text.
TEST_F(TextInput, RandomEditingNeverFaults) {
  ScopedFakeCrashReporter reporter;
  // The multiline client lets Enter insert line breaks, so they become part of the random texts
  // too.
  setClient(kMulti);
  // The fixed seed repeats the same sequence on each run, so the step number in a failure can be
  // reached again.
  std::mt19937 rng(1234);
  const int keys[] = {kEnter, kBackspace, kDelete, kRight, kLeft, kHome, kEnd, 'A', 'C', 'X', 'Q'};
  // The doubled backslashes leave JSON escapes for the plugin's parser to decode; the last text
  // starts with a surrogate pair that becomes one code point.
  const char* texts[] = {"", "a", "foo bar", "  x\\u3000y  ", "\\ud83d\\ude00 \\u00e9t\\u00e9"};
  for (int i = 0; i < 3000; ++i) {
    // Of ten values, 0 sets a new state, 1 and 2 type a character, and 3 to 9 press a key.
    const int what = static_cast<int>(rng() % 10);
    if (what == 0) {
      // Gives -5 to 34, so both the repair of negative indexes and the clamping beyond the end get
      // exercised.
      const auto pick = [&] { return static_cast<int64_t>(rng() % 40) - 5; };
      const int64_t base = pick(), extent = pick();
      EXPECT_EQ(
          call("TextInput.setEditingState",
               std::string(R"({"text":")") + texts[rng() % 5] + R"(","selectionBase":)" +
                   std::to_string(base) + R"(,"selectionExtent":)" + std::to_string(extent) + "}"),
          "[null]");
    } else {
      const int key = keys[rng() % std::size(keys)];
      const int action = static_cast<int>(rng() % 3);
      // Only these keys promise indexes inside the text. Enter with Control, Q, and the shortcut
      // letters without Control may leave an out-of-range selection stored, so they are not
      // checked.
      bool edits = action != kRelease && key != kEnter && key != 'Q' && key != 'A' && key != 'C' &&
                   key != 'X';
      if (what < 3) {
        plugin_.GlfwCharCallback(rng() % 2 ? U' ' : static_cast<unsigned int>(0x61 + rng() % 3));
        edits = true;
      } else {
        // Modifiers 0 to 3 cover the four combinations of Shift and Control.
        plugin_.GlfwKeyCallback(key, 1, action, static_cast<int>(rng() % 4));
      }
      const auto& e = plugin_.editing();
      if (edits) {
        // An index equal to the length is valid: it is the cursor after the last character.
        ASSERT_TRUE(e.selectionBase >= 0 && e.selectionBase <= e.length() &&
                    e.selectionExtent >= 0 && e.selectionExtent <= e.length())
            << "step " << i << ": " << e.selectionBase << ", " << e.selectionExtent << " of "
            << e.length();
      }
    }
  }
  EXPECT_THAT(reporter->events(), IsEmpty());
}

TEST(TextEditingUtf8, IllFormedBytesBecomeReplacementAndRoundTrip) {
  // 0xC3 announces a second byte, but "(" is none, so only 0xC3 is replaced and "(" survives. The
  // last three bytes would encode the surrogate U+D800, which UTF-8 forbids, so each of them is
  // replaced separately.
  EXPECT_EQ(DecodeUtf8("a\xC3(b\xF0\x9F\x98\x80\xED\xA0\x80"),
            std::u32string(U"a\uFFFD(b😀\uFFFD\uFFFD\uFFFD"));
  EXPECT_EQ(EncodeUtf8(U"aé€😀"), "aé€😀");
  // A lone surrogate has no UTF-8 form; the three bytes expected are those of U+FFFD.
  EXPECT_EQ(EncodeUtf8(std::u32string(1, char32_t(0xD800))), "\xEF\xBF\xBD");
}

class KeyEvents : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok()); }
  InMemoryMessenger messenger_;
  KeyEventPlugin plugin_;
};

TEST_F(KeyEvents, OneMessagePerActionWithExactJson) {
  // Shift is 1 and Control is 2, so the message carries 3.
  plugin_.SendKeyEvent(65, 38, kPress, kShift | kCtrl);
  // A repeat is also reported as "keydown"; the message has no separate type for it.
  plugin_.SendKeyEvent(65, 38, kRepeat, 0);
  plugin_.SendKeyEvent(259, 22, kRelease, 0);
  auto all = messenger_.sent();
  ASSERT_EQ(all.size(), 3u);
  for (auto& s : all) EXPECT_EQ(s.channel, "flutter/keyevent");
  EXPECT_EQ(
      text(all[0].bytes),
      R"({"toolkit":"glfw","keyCode":65,"type":"keydown","scanCode":38,"modifiers":3,"keymap":"linux"})");
  EXPECT_EQ(
      text(all[1].bytes),
      R"({"toolkit":"glfw","keyCode":65,"type":"keydown","scanCode":38,"modifiers":0,"keymap":"linux"})");
  EXPECT_EQ(
      text(all[2].bytes),
      R"({"toolkit":"glfw","keyCode":259,"type":"keyup","scanCode":22,"modifiers":0,"keymap":"linux"})");
}

TEST_F(KeyEvents, UnknownActionAndFailedSendArePrinted) {
  ConsoleCapture console;
  // 7 is neither release, press nor repeat, so the event is printed and dropped before it reaches
  // the messenger.
  plugin_.SendKeyEvent(65, 38, 7, 0);
  EXPECT_TRUE(messenger_.sent().empty());
  messenger_.SetFailSends(true);
  plugin_.SendKeyEvent(65, 38, kPress, 0);
  EXPECT_THAT(
      console.host_lines(),
      ElementsAre("deskhost: Unknown key event type: 7",
                  "deskhost: Failed to send raw_keyboard event {glfw 65 keydown 38 0 linux}: "
                  "failed to send outgoing message: failed to send message"));
}

TEST(KeyEventCodec, EncodesJsonAndDecodesNothing) {
  auto codec = KeyEventJsonMessageCodec::Shared();
  auto encoded = codec->EncodeMessage(plugin::CodecValue(plugin::JsonText{R"({"a":1})"}));
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(text(*encoded), R"({"a":1})");
  // The input is not valid JSON, so a null result without an error shows that the decoder does not
  // parse it.
  auto decoded = codec->DecodeMessage(bytes("[not json"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->IsNull());
}

}  // namespace
}  // namespace deskhost
