/*
 * Answers platform calls from the Flutter application. Handlers with window work run off the main
 * thread: each decodes its JSON arguments, hands the window operation to the queue through
 * onMainThread, waits until ExecuteTasks has run it, and returns the reply or a wrapped error.
 * InitPlugin creates the queue and must come before Attach, which ties that queue and a window to
 * the handlers. The main loop has to keep draining, and CloseTasks ends the waiting once it stops.
 */
#include "flutter/platform_plugin.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>
#include <thread>
#include <utility>

#include "base/console.h"
#include "flutter/plugin/json_method_codec.h"

namespace deskhost {
namespace {

// Kept as printed: these texts name the handlers and the pop behaviour type
// by their former spelling.
constexpr char kClipboardSetDataArgumentsText[] =
    "failed to decode json arguments for handleClipboardSetData";
constexpr char kClipboardGetDataArgumentsText[] =
    "failed to decode json arguments for handleClipboardGetData";
constexpr char kUnknownPopBehavior[] =
    "unknown pop behavior deskhost::popBehavior not implemented by platform handler";

using plugin::CodecValue;

// The raw JSON of a call's arguments (the JSON method codec hands them on
// as JsonText; anything else is written out first).
Result<std::string> argumentsJson(const CodecValue& args) {
  if (const auto* json = args.GetIf<plugin::JsonText>()) return json->text;
  if (args.IsNull()) return std::string("null");
  return plugin::ToJson(args);
}

Status parseJson(const CodecValue& args, rapidjson::Document* doc) {
  DESKHOST_ASSIGN_OR_RETURN(std::string text, argumentsJson(args));
  // Parse copies strings into the document, so `text` may end with this function while the
  // document lives on in the caller.
  doc->Parse(text.c_str(), text.size());
  if (doc->HasParseError()) {
    return Error(std::string("invalid JSON: ") + rapidjson::GetParseError_En(doc->GetParseError()));
  }
  return Ok();
}

// Reads an object's string member into `out`. A null argument or an absent
// member leaves `out` empty.
Status stringMember(const rapidjson::Document& doc, const char* name, std::string* out) {
  if (doc.IsNull()) return Ok();
  if (!doc.IsObject()) return Error("arguments are not a JSON object");
  auto it = doc.FindMember(name);
  if (it == doc.MemberEnd() || it->value.IsNull()) return Ok();
  if (!it->value.IsString()) return Error(std::string("\"") + name + "\" is not a string");
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return Ok();
}

Status decodeClipboardText(const CodecValue& args, std::string* text) {
  rapidjson::Document doc;
  DESKHOST_TRY(parseJson(args, &doc));
  return stringMember(doc, "text", text);
}

// The argument is a bare JSON string such as "text/plain", not an object. Null leaves `format`
// empty, which HandleClipboardGetData then refuses.
Status decodeFormat(const CodecValue& args, std::string* format) {
  rapidjson::Document doc;
  DESKHOST_TRY(parseJson(args, &doc));
  if (doc.IsNull()) return Ok();
  if (!doc.IsString()) return Error("the format is not a JSON string");
  format->assign(doc.GetString(), doc.GetStringLength());
  return Ok();
}

// The colour is checked but not handed on. Both integer tests are needed to cover the range from
// the lowest int64_t to the highest uint64_t; 4278190080 passes, "red" and 1.5 do not.
Status decodeSwitcherDescription(const CodecValue& args, std::string* label) {
  rapidjson::Document doc;
  DESKHOST_TRY(parseJson(args, &doc));
  DESKHOST_TRY(stringMember(doc, "label", label));
  if (doc.IsObject()) {
    // HasMember/operator[] rather than comparing member iterators: that
    // comparison is ambiguous under C++20's reversed operators.
    if (doc.HasMember("primaryColor") && !doc["primaryColor"].IsNull() &&
        !doc["primaryColor"].IsInt64() && !doc["primaryColor"].IsUint64()) {
      return Error("\"primaryColor\" is not an integer");
    }
  }
  return Ok();
}

// Runs `f` on the main thread and waits; an error when the queue is closed.
Status onMainThread(internal::Tasker& tasker, std::function<void()> f) {
  if (!tasker.Do(std::move(f))) return Error("the main loop has stopped");
  return Ok();
}

}  // namespace

PlatformPlugin::PlatformPlugin(std::function<void()> wake) : wake_(std::move(wake)) {}

// Closing the queue first releases handler tasks that wait in onMainThread before their channel is
// destroyed.
PlatformPlugin::~PlatformPlugin() {
  CloseTasks();
  channel_.reset();
}

// A repeated call makes a new queue, but handlers already registered keep the old one until the
// next Attach.
Status PlatformPlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  messenger_ = &messenger;
  std::lock_guard lock(mu_);
  // InitPlugin runs on the main thread, which drains the window queue.
  glfw_tasker_ = std::make_shared<internal::Tasker>(wake_, std::this_thread::get_id());
  return Ok();
}

Status PlatformPlugin::InitPluginGLFW(GLFWwindow* window) {
  Attach(NewGlfwPlatformWindow(window));
  return Ok();
}

// Copies the pointer under the lock, so ExecuteTasks and CloseTasks use the queue without holding
// mu_, which AddFlutterInitialized and the title handler also take.
std::shared_ptr<internal::Tasker> PlatformPlugin::tasker() {
  std::lock_guard lock(mu_);
  return glfw_tasker_;
}

void PlatformPlugin::Attach(std::shared_ptr<PlatformWindow> window) {
  // Reset first: a plain assignment would build the new channel while the old one of the same name
  // still exists.
  channel_.reset();
  // Before InitPlugin there is neither messenger nor queue, so no channel is made.
  if (messenger_ == nullptr) return;
  auto b = std::make_shared<const Bound>(Bound{tasker(), std::move(window)});
  channel_ = std::make_unique<plugin::MethodChannel>(*messenger_, "flutter/platform",
                                                     plugin::JSONMethodCodec::Shared());
  // Window work waits for the main loop, so these must stay off the main
  // thread: a synchronous registration would wait for itself.
  channel_->SetMethodCallHandler("Clipboard.setData", [this, b](const CodecValue& a) {
    return HandleClipboardSetData(*b, a);
  });
  channel_->SetMethodCallHandler("Clipboard.getData", [this, b](const CodecValue& a) {
    return HandleClipboardGetData(*b, a);
  });
  channel_->SetMethodCallHandler(
      "SystemChrome.setApplicationSwitcherDescription",
      [this, b](const CodecValue& a) { return HandleWindowSetTitle(*b, a); });
  channel_->SetMethodCallHandler(
      "SystemNavigator.pop", [this, b](const CodecValue&) { return HandleSystemNavigatorPop(*b); });
  // These replies need no window work, so the handler can run synchronously on the delivering
  // thread. The null value is sent as a success.
  const auto nothing = [](const CodecValue&) -> Result<CodecValue> { return CodecValue(); };
  channel_->SetMethodCallHandlerSync("SystemChrome.setSystemUIOverlayStyle", nothing);
  channel_->SetMethodCallHandlerSync("HapticFeedback.vibrate", nothing);
  channel_->SetMethodCallHandlerSync("SystemSound.play", nothing);
}

void PlatformPlugin::AddFlutterInitialized(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  flutter_initialized_.push_back(std::move(callback));
}

void PlatformPlugin::ExecuteTasks() {
  if (auto t = tasker()) t->ExecuteTasks();
}

void PlatformPlugin::CloseTasks() {
  if (auto t = tasker()) t->Close();
}

// A null argument or a missing text member counts as the empty string and is written to the
// clipboard.
Result<CodecValue> PlatformPlugin::HandleClipboardSetData(const Bound& b, const CodecValue& args) {
  std::string text;
  Status decoded = decodeClipboardText(args, &text);
  if (!decoded.ok()) {
    return decoded.error().Wrap(kClipboardSetDataArgumentsText);
  }
  // The closure refers to locals of this frame and relies on onMainThread waiting until it has
  // run.
  DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { b.window->SetClipboardString(text); }));
  return CodecValue();
}

Result<CodecValue> PlatformPlugin::HandleClipboardGetData(const Bound& b, const CodecValue& args) {
  std::string format;
  Status decoded = decodeFormat(args, &format);
  if (!decoded.ok()) {
    return decoded.error().Wrap(kClipboardGetDataArgumentsText);
  }
  // The match is exact and case-sensitive: "TEXT/PLAIN" and an empty format are refused without
  // touching the clipboard.
  if (format != "text/plain") {
    return Error("obtaining mime type " + format +
                 " from clipboard is not yet supported in deskhost");
  }
  std::optional<Result<std::string>> text;
  // Two failures are kept apart: the macro returns when the queue is closed and the closure did
  // not run, while a failed read arrives in `text`. Past this line `text` is set.
  DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { text.emplace(b.window->GetClipboardString()); }));
  if (!text->ok()) return text->error().Wrap("failed to get string from clipboard");
  plugin::CodecMap reply;
  reply.emplace(CodecValue("text"), CodecValue(std::move(text->value())));
  return CodecValue(std::move(reply));
}

Result<CodecValue> PlatformPlugin::HandleWindowSetTitle(const Bound& b, const CodecValue& args) {
  std::string label;
  Status decoded = decodeSwitcherDescription(args, &label);
  if (!decoded.ok()) return decoded.error().Wrap("failed to decode arguments");
  DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { b.window->SetTitle(label); }));
  // Callbacks run on a copy with mu_ released: one that calls AddFlutterInitialized would
  // otherwise deadlock. What it adds first runs at the next title change.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    callbacks = flutter_initialized_;
  }
  for (const auto& callback : callbacks) callback();
  return CodecValue();
}

Result<CodecValue> PlatformPlugin::HandleSystemNavigatorPop(const Bound& b) {
  // The value is read once, so a change during a pop affects the next one. kNone answers success
  // without using the queue, even after it is closed.
  switch (pop_behavior_.load()) {
    case PopBehavior::kNone:
      return CodecValue();
    case PopBehavior::kHide:
      DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { b.window->Hide(); }));
      return CodecValue();
    case PopBehavior::kIconify: {
      // Iconify's result leaves the closure through this variable; the macro reports only a closed
      // queue.
      Status iconified = Ok();
      DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { iconified = b.window->Iconify(); }));
      if (!iconified.ok()) {
        PrintLine("deskhost: error on iconifying window: " + iconified.error().Text());
        return iconified.error().Wrap("failed to iconify window");
      }
      return CodecValue();
    }
    case PopBehavior::kClose:
      DESKHOST_TRY(onMainThread(*b.glfw_tasker, [&] { b.window->SetShouldClose(); }));
      return CodecValue();
  }
  // Reached for a value outside the enumerators, such as 7 cast to PopBehavior.
  return Error(kUnknownPopBehavior);
}

}  // namespace deskhost
