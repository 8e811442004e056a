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

class NavigationPlugin;

// Where copy and cut put text. Main thread.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  virtual void SetString(const std::string& text) = 0;
};

// The clipboard of a GLFW window. `window` must outlive the result.
std::shared_ptr<TextClipboard> NewGlfwTextClipboard(GLFWwindow* window);

// The client's configuration from "TextInput.setClient".
struct TextInputClientConf {
  struct InputType {
    std::string name;               // "name"
  } input_type;                     // "inputType"
  std::string input_action;         // "inputAction"
  std::string text_capitalization;  // "textCapitalization"
};

class TextInputPlugin final : public Plugin, public PluginGLFW {
 public:
  // "popRoute" goes out on `navigation`'s channel; without one (or before it
  // is initialised) on a "flutter/navigation" channel of this plugin's own.
  explicit TextInputPlugin(std::shared_ptr<NavigationPlugin> navigation = nullptr);
  ~TextInputPlugin() override;

  // Opens the channel and registers its handlers. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;
  // Takes the window's clipboard, unless one was given. Main thread.
  Status InitPluginGLFW(GLFWwindow* window) override;

  // Before the run: the editing shortcuts (Run copies the configuration's),
  // the clipboard (tests), and the virtual keyboard hooks, which are read on
  // the tasks of "TextInput.show" and "TextInput.hide".
  void SetKeyboardLayout(const KeyboardShortcuts& layout) { keyboard_layout_ = layout; }
  void SetClipboard(std::shared_ptr<TextClipboard> clipboard) { clipboard_ = std::move(clipboard); }
  void SetVirtualKeyboard(std::function<void()> show, std::function<void()> hide);

  // The window's key callback, called before the key event plugin's. Main
  // thread. A fault inside is reported to the crash-report client and
  // swallowed.
  void GlfwKeyCallback(int key, int scancode, int action, int mods);
  // The window's character callback. Main thread; faults as above.
  void GlfwCharCallback(unsigned int codepoint);

  // State, for tests. Main thread.
  double client_id() const { return client_id_; }
  const TextInputClientConf& client_conf() const { return client_conf_; }
  const TextEditingModel& editing() const { return editing_; }

 private:
  Result<plugin::CodecValue> HandleSetClient(const plugin::CodecValue& args);
  Result<plugin::CodecValue> HandleSetEditingState(const plugin::CodecValue& args);
  void KeyCallback(int key, int action, int mods);
  void AddChar(std::u32string_view codepoints);
  void UpdateEditingState();
  void PerformAction(const std::string& action);
  void PopRoute();

  plugin::BinaryMessenger* messenger_ = nullptr;  // main thread
  GLFWwindow* window_ = nullptr;                  // main thread
  std::unique_ptr<plugin::MethodChannel> channel_;
  KeyboardShortcuts keyboard_layout_;
  double client_id_ = 0;
  TextInputClientConf client_conf_;
  TextEditingModel editing_;  // word, selectionBase, selectionExtent
  std::function<void()> virtual_keyboard_show_;
  std::function<void()> virtual_keyboard_hide_;

  std::shared_ptr<TextClipboard> clipboard_;
  std::shared_ptr<NavigationPlugin> navigation_;
  std::unique_ptr<plugin::MethodChannel> own_navigation_;  // only without navigation_
};

}  // namespace deskhost
