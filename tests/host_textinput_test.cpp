// Keyboard input through X reaches the Flutter application (the stand-in
// engine) as text editing states on "flutter/textinput" and raw key events on
// "flutter/keyevent", from the real lumora program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host_harness.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// GLFW key codes and the X key codes (scancodes) of the test display.
constexpr int kKeyA = 65, kKeyBackspace = 259, kKeyLeft = 263, kKeyEnd = 269, kKeyLeftShift = 340,
              kKeyLeftControl = 341;
constexpr int kScanA = 38, kScanBackspace = 22, kScanLeft = 113, kScanEnd = 115, kScanShiftL = 50,
              kScanControlL = 37;

struct KeyEvent {
  int key;
  std::string type;
  int scancode;
};

class HostTextInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ParkPointer();
    host_.Start();
    window_ = std::to_string(host_.WindowId());
    ASSERT_NE(window_, "0");
    // No window manager: the keyboard follows the pointer.
    xdo("mousemove --window " + window_ + " 40 40");
  }
  void TearDown() override {
    ParkPointer();
    host_.CloseWindow();
    EXPECT_EQ(host_.WaitExit(20s), 0) << host_.Output();
  }

  void xdo(const std::string& args) { Shell("xdotool " + args + " 2>&1"); }

  // One call from the application on `channel`; the stand-in's decoded reply.
  std::string call(const std::string& channel, const std::string& method, const std::string& args) {
    return host_.Send(channel, method, args);
  }

  // Decoded messages the host sent on `channel`, waiting until there are
  // `count`.
  std::vector<std::string> sentOn(const std::string& channel, size_t count) {
    return host_.SentOn(channel, count, 8s);
  }

  // The editing states the host sent, as "text|base|extent", after checking
  // every fixed field.
  std::vector<std::string> states(size_t count) {
    std::vector<std::string> out;
    for (const std::string& m : sentOn("flutter/textinput", count)) {
      rapidjson::Document d;
      d.Parse(m.c_str());
      if (!d.IsObject() || !d.HasMember("method") || !d.HasMember("args") || !d["args"].IsArray() ||
          d["args"].Size() != 2 || !d["args"][1].IsObject()) {
        ADD_FAILURE() << "unexpected message " << m;
        continue;
      }
      EXPECT_STREQ(d["method"].GetString(), "TextInputClient.updateEditingState") << m;
      const auto& args = d["args"];
      EXPECT_EQ(args[0].GetInt(), 1) << m;
      const auto& s = args[1];
      EXPECT_STREQ(s["selectionAffinity"].GetString(), "TextAffinity.downstream");
      EXPECT_FALSE(s["selectionIsDirectional"].GetBool());
      EXPECT_EQ(s["composingBase"].GetInt(), 0);
      EXPECT_EQ(s["composingExtent"].GetInt(), 0);
      out.push_back(std::string(s["text"].GetString()) + "|" +
                    std::to_string(s["selectionBase"].GetInt()) + "|" +
                    std::to_string(s["selectionExtent"].GetInt()));
    }
    return out;
  }

  // The key events the host sent, after checking toolkit and keymap; also
  // the modifiers of each. xdotool releases keys in the order it pressed
  // them.
  std::vector<KeyEvent> keyEvents(size_t count, std::vector<int>* modifiers = nullptr) {
    std::vector<KeyEvent> out;
    for (const std::string& m : sentOn("flutter/keyevent", count)) {
      rapidjson::Document doc;
      doc.Parse(m.c_str());
      if (!doc.IsObject() || !doc.HasMember("value") || !doc["value"].IsObject() ||
          !doc["value"].HasMember("keyCode")) {
        ADD_FAILURE() << "unexpected message " << m;
        continue;
      }
      const auto& d = doc["value"];
      EXPECT_STREQ(d["toolkit"].GetString(), "glfw") << m;
      EXPECT_STREQ(d["keymap"].GetString(), "linux") << m;
      out.push_back({d["keyCode"].GetInt(), d["type"].GetString(), d["scanCode"].GetInt()});
      if (modifiers) modifiers->push_back(d["modifiers"].GetInt());
    }
    return out;
  }

  void startEditing(const std::string& conf, const std::string& state) {
    ASSERT_EQ(call("flutter/textinput", "TextInput.setClient", "[1," + conf + "]"),
              R"({"result":null})");
    ASSERT_EQ(call("flutter/textinput", "TextInput.setEditingState", state), R"({"result":null})");
  }

  HostProcess host_;
  std::string window_;
};

bool operator==(const KeyEvent& a, const KeyEvent& b) {
  return a.key == b.key && a.type == b.type && a.scancode == b.scancode;
}
void PrintTo(const KeyEvent& e, std::ostream* os) {
  *os << "{" << e.key << " " << e.type << " " << e.scancode << "}";
}

TEST_F(HostTextInput, TypingAndEditingKeysSendStatesAndKeyEvents) {
  startEditing(
      R"({"inputType":{"name":"TextInputType.text"},"inputAction":"TextInputAction.done"})",
      R"({"text":"hi ","selectionBase":3,"selectionExtent":3})");

  xdo("type --delay 40 'aé'");
  // Each press sends the state as it is, each character the state after it.
  EXPECT_THAT(states(4), ElementsAre("hi |3|3", "hi a|4|4", "hi a|4|4", "hi aé|5|5"))
      << host_.Output();
  ASSERT_EQ(sentOn("flutter/keyevent", 4).size(), 4u);

  xdo("key --delay 40 BackSpace ctrl+Left shift+End");
  EXPECT_THAT(states(9), ElementsAre("hi |3|3", "hi a|4|4", "hi a|4|4", "hi aé|5|5",
                                     // BackSpace
                                     "hi a|4|4",
                                     // Control down, then Left with Control: word start
                                     "hi a|4|4", "hi a|3|3",
                                     // Shift down, then End with Shift: base to the end
                                     "hi a|3|3", "hi a|4|3"))
      << host_.Output();

  std::vector<int> mods;
  auto events = keyEvents(14, &mods);
  ASSERT_EQ(events.size(), 14u);
  // The typed é has no GLFW key of its own; its events sit at 2 and 3.
  EXPECT_EQ(events[2].type, "keydown");
  EXPECT_EQ(events[3].type, "keyup");
  events.erase(events.begin() + 2, events.begin() + 4);
  EXPECT_THAT(events, ElementsAreArray(std::vector<KeyEvent>{
                          {kKeyA, "keydown", kScanA},
                          {kKeyA, "keyup", kScanA},
                          {kKeyBackspace, "keydown", kScanBackspace},
                          {kKeyBackspace, "keyup", kScanBackspace},
                          {kKeyLeftControl, "keydown", kScanControlL},
                          {kKeyLeft, "keydown", kScanLeft},
                          {kKeyLeftControl, "keyup", kScanControlL},
                          {kKeyLeft, "keyup", kScanLeft},
                          {kKeyLeftShift, "keydown", kScanShiftL},
                          {kKeyEnd, "keydown", kScanEnd},
                          {kKeyLeftShift, "keyup", kScanShiftL},
                          {kKeyEnd, "keyup", kScanEnd},
                      }));
  EXPECT_THAT(mods, ElementsAre(0, 0, 0, 0, 0, 0, 0, 2, 2, 0,  // Control, Left, Control up, Left up
                                0, 1, 1, 0));                  // Shift, End, Shift up, End up
}

TEST_F(HostTextInput, WithoutClientKeysStillSendKeyEventsAndEscapePopsRoute) {
  xdo("key --delay 40 a Escape");
  EXPECT_THAT(keyEvents(4), ElementsAreArray(std::vector<KeyEvent>{
                                {kKeyA, "keydown", kScanA},
                                {kKeyA, "keyup", kScanA},
                                {256, "keydown", 9},
                                {256, "keyup", 9},
                            }))
      << host_.Output();
  // Anything the host sent in between is recorded before the last key event.
  EXPECT_TRUE(sentOn("flutter/textinput", 0).empty());
  EXPECT_THAT(sentOn("flutter/navigation", 1), ElementsAre(R"({"method":"popRoute","args":null})"));
}

TEST_F(HostTextInput, SelectAllAndCutGoThroughTheWindowClipboard) {
  startEditing(
      R"({"inputType":{"name":"TextInputType.multiline"},"inputAction":"TextInputAction.newline"})",
      R"({"text":"copy ✓ me","selectionBase":2,"selectionExtent":2})");
  xdo("key --delay 40 ctrl+a ctrl+x");
  // Control down, A with Control, Control down again, X with Control.
  EXPECT_THAT(states(4), ElementsAre("copy ✓ me|2|2", "copy ✓ me|0|9", "copy ✓ me|0|9", "|0|0"))
      << host_.Output();
  EXPECT_EQ(call("flutter/platform", "Clipboard.getData", R"("text/plain")"),
            R"({"result":{"text":"copy ✓ me"}})");
}

}  // namespace
}  // namespace hosttest
