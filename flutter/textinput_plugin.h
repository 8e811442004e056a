#pragma once
// The "flutter/textinput" channel: a host-side copy of the focused text field
// of the Flutter application, edited by typed characters and editing keys,
// with every change sent back as the field's new editing state.

#include <functional>
#include <memory>
#include <string>

#include "flutter/options.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"
#include "flutter/text_editing.h"

namespace deskhost {

class navigationPlugin;

// Where copy and cut put text. Main thread.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void SetString(const std::string& text) = 0;
};

// The clipboard of a GLFW window. `window` must outlive the result.
std::shared_ptr<TextClipboard> NewGlfwTextClipboard(GLFWwindow* window);

// The client's configuration from "TextInput.setClient".
struct argSetClientConf {
  struct inputType {
    std::string Name;              // "name"
  } InputType;                     // "inputType"
  std::string InputAction;         // "inputAction"
  std::string TextCapitalization;  // "textCapitalization"
};

class textinputPlugin final : public Plugin, public PluginGLFW {
 public:
  // "popRoute" goes out on `navigation`'s channel; without one (or before it
  // is initialised) on a "flutter/navigation" channel of this plugin's own.
  explicit textinputPlugin(std::shared_ptr<navigationPlugin> navigation = nullptr);
  ~textinputPlugin() override;

  // Opens the channel and registers its handlers. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;
  // Takes the window's clipboard, unless one was given. Main thread.
  Status InitPluginGLFW(GLFWwindow* window) override;

  // Before the run: the editing shortcuts (Run copies the configuration's),
  // the clipboard (tests), and the virtual keyboard hooks, which are read on
  // the tasks of "TextInput.show" and "TextInput.hide".
  void SetKeyboardLayout(const KeyboardShortcuts& layout) { keyboardLayout = layout; }
  void SetClipboard(std::shared_ptr<TextClipboard> clipboard) { clipboard_ = std::move(clipboard); }
  void SetVirtualKeyboard(std::function<void()> show, std::function<void()> hide);

  // The window's key callback, called before the key event plugin's. Main
  // thread. A fault inside is reported to the crash-report client and
  // swallowed.
  void glfwKeyCallback(int key, int scancode, int action, int mods);
  // The window's character callback. Main thread; faults as above.
  void glfwCharCallback(unsigned int codepoint);

  // State, for tests. Main thread.
  double ClientID() const { return clientID; }
  const argSetClientConf& ClientConf() const { return clientConf; }
  const TextEditingModel& Editing() const { return editing_; }

 private:
  Result<plugin::CodecValue> handleSetClient(const plugin::CodecValue& args);
  Result<plugin::CodecValue> handleSetEditingState(const plugin::CodecValue& args);
  void keyCallback(int key, int action, int mods);
  void addChar(std::u32string_view codepoints);
  void updateEditingState();
  void performAction(const std::string& action);
  void popRoute();

  plugin::BinaryMessenger* messenger = nullptr;  // main thread
  GLFWwindow* window = nullptr;                  // main thread
  std::unique_ptr<plugin::MethodChannel> channel;
  KeyboardShortcuts keyboardLayout;
  double clientID = 0;
  argSetClientConf clientConf;
  TextEditingModel editing_;  // word, selectionBase, selectionExtent
  std::function<void()> virtualKeyboardShow;
  std::function<void()> virtualKeyboardHide;

  std::shared_ptr<TextClipboard> clipboard_;
  std::shared_ptr<navigationPlugin> navigation_;
  std::unique_ptr<plugin::MethodChannel> ownNavigation_;  // only without navigation_
};

}  // namespace deskhost
