/*
 * Applies GLFW key and character events to one TextEditingModel and exchanges that model's state
 * with the Flutter framework as JSON method calls. InitPlugin has to run first, since it opens the
 * channel that incoming calls and outgoing updates share; after that a non-zero client id from
 * setClient is what lets editing states and typing through. Arguments pass through parseArguments
 * and the decode functions into plain structs, and the members change only once decoding has
 * succeeded. Updates carry the whole state, not a difference. Escape stands apart: it goes to the
 * navigation channel and needs no client.
 */
#include "flutter/textinput_plugin.h"

#include <GLFW/glfw3.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <exception>
#include <vector>

#include "base/console.h"
#include "base/crash_reporter.h"
#include "flutter/navigation_plugin.h"
#include "flutter/plugin/json_method_codec.h"

namespace deskhost {

namespace {

// Kept as printed: these texts name the handlers by their former spelling.
constexpr char kSetClientArgumentsText[] = "failed to decode json arguments for handleSetClient";
constexpr char kSetClientIdText[] = "failed to decode clientID for handleSetClient";
constexpr char kSetClientConfText[] = "failed to decode clientConf for handleSetClient";
constexpr char kSetEditingStateArgumentsText[] =
    "failed to decode json arguments for handleSetEditingState";

using plugin::CodecValue;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// These equal GLFW's own key, modifier and action codes, so the callback arguments can be compared
// with them directly.
constexpr int kKeyEscape = 256;
constexpr int kKeyEnter = 257;
constexpr int kKeyBackspace = 259;
constexpr int kKeyDelete = 261;
constexpr int kKeyRight = 262;
constexpr int kKeyLeft = 263;
constexpr int kKeyHome = 268;
constexpr int kKeyEnd = 269;
// Modifiers are bits, not alternatives: a `mods` of 3 means Shift and Control together.
constexpr int kModShift = 1;
constexpr int kModControl = 2;
constexpr int kActionPress = 1;
constexpr int kActionRepeat = 2;

class GlfwTextClipboard final : public TextClipboard {
 public:
  explicit GlfwTextClipboard(GLFWwindow* window) : window_(window) {}
  void SetString(const std::string& text) override {
    // GLFW copies the string before it returns, so `text` need not outlive the call.
    glfwSetClipboardString(window_, text.c_str());
  }

 private:
  GLFWwindow* window_;
};

// The keyboard callbacks and the synchronous handlers are boundaries: a
// fault inside goes to the crash-report client and the caller carries on.
template <class F>
void guarded(F&& body) {
  // A throw skips the rest of the body but undoes nothing: what the body changed before it stays
  // changed.
  try {
    body();
  } catch (...) {
    (void)ReportException(std::current_exception());
  }
}

// Names the JSON type for error texts; RapidJSON keeps true and false as two types, which are
// reported as one.
const char* jsonKind(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

// Callers put the key in front with Wrap, so the number 5 under "text" ends up as "text: cannot
// decode number as text".
Error typeError(const rapidjson::Value& v, const char* want) {
  return Error(std::string("cannot decode ") + jsonKind(v) + " as " + want);
}

// Method arguments as a parsed JSON document; absent arguments read as null.
Result<rapidjson::Document> parseArguments(const CodecValue& args) {
  std::string text;
  // Arguments that are still JSON text are parsed as they stand; other values are written out as
  // JSON first, so both take the same path below.
  if (const auto* json = args.GetIf<plugin::JsonText>()) {
    text = json->text;
  } else {
    DESKHOST_ASSIGN_OR_RETURN(text, plugin::ToJson(args));
  }
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    return Error(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
                 std::to_string(doc.GetErrorOffset()));
  }
  // The document owns the parsed values. A caller that keeps pointers or references to them must
  // keep the document alive as long.
  return doc;
}

// Field decoders: a missing key or null leaves the target as it is.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
  // FindMember needs an object, so callers check IsObject() first. The pointer returned points
  // into `object`.
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

Status decodeString(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->IsString()) return typeError(*v, "text").Wrap(key);
  // Copying by length keeps a NUL that the JSON text carried as an escape; the pointer alone would
  // end the string there.
  out.assign(v->GetString(), v->GetStringLength());
  return Ok();
}

Status decodeInt(const rapidjson::Value& object, const char* key, int64_t& out) {
  const rapidjson::Value* v = member(object, key);
  if (v == nullptr) return Ok();
  // RapidJSON counts a number as Int64 only when it was written as an integer that fits, so 1.5
  // and even 1.0 are refused and not rounded.
  if (!v->IsInt64()) return typeError(*v, "integer").Wrap(key);
  out = v->GetInt64();
  return Ok();
}

Status decodeBool(const rapidjson::Value& object, const char* key, bool& out) {
  const rapidjson::Value* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->IsBool()) return typeError(*v, "boolean").Wrap(key);
  out = v->GetBool();
  return Ok();
}

// The initial values are what a missing or null key yields. A wrong type fails the whole call,
// even in the affinity and composing fields, which the editing model has no place for.
struct EditingStateArgs {
  std::string text;
  int64_t selection_base = 0;
  int64_t selection_extent = 0;
  std::string selection_affinity;
  bool selection_is_directional = false;
  int64_t composing_base = 0;
  int64_t composing_extent = 0;
};

// Null arguments give an empty text with the cursor at 0. Fields are decoded in the order below
// and the first failure is the one reported.
Result<EditingStateArgs> decodeEditingState(const rapidjson::Value& v) {
  EditingStateArgs s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return typeError(v, "object");
  DESKHOST_TRY(decodeString(v, "text", s.text));
  DESKHOST_TRY(decodeInt(v, "selectionBase", s.selection_base));
  DESKHOST_TRY(decodeInt(v, "selectionExtent", s.selection_extent));
  DESKHOST_TRY(decodeString(v, "selectionAffinity", s.selection_affinity));
  DESKHOST_TRY(decodeBool(v, "selectionIsDirectional", s.selection_is_directional));
  DESKHOST_TRY(decodeInt(v, "composingBase", s.composing_base));
  DESKHOST_TRY(decodeInt(v, "composingExtent", s.composing_extent));
  return s;
}

// Missing settings stay empty strings, which KeyCallback and GlfwCharCallback then treat as
// neither multiline nor upper-casing.
Result<TextInputClientConf> decodeClientConf(const rapidjson::Value& v) {
  TextInputClientConf conf;
  if (v.IsNull()) return conf;
  if (!v.IsObject()) return typeError(v, "object");
  if (const rapidjson::Value* type = member(v, "inputType")) {
    if (!type->IsObject()) return typeError(*type, "object").Wrap("inputType");
    DESKHOST_TRY(decodeString(*type, "name", conf.input_type.name));
  }
  DESKHOST_TRY(decodeString(v, "inputAction", conf.input_action));
  DESKHOST_TRY(decodeString(v, "textCapitalization", conf.text_capitalization));
  return conf;
}

// Client ids are whole numbers in practice; they go out as integers then, as
// the framework wrote them.
void writeClientID(JsonWriter& w, double id) {
  // Below this bound a double holds whole numbers exactly and the cast cannot overflow: 7.0 goes
  // out as 7, while 7.5 takes the other branch.
  if (std::isfinite(id) && std::trunc(id) == id && std::fabs(id) < 9.0e15) {
    w.Int64(static_cast<int64_t>(id));
  } else {
    // RapidJSON's writer refuses NaN and infinity and would write no element at all, shifting the
    // state into the id's place, so 0 is written instead.
    w.Double(std::isfinite(id) ? id : 0);
  }
}

void writeString(JsonWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace

std::shared_ptr<TextClipboard> NewGlfwTextClipboard(GLFWwindow* window) {
  return std::make_shared<GlfwTextClipboard>(window);
}

TextInputPlugin::TextInputPlugin(std::shared_ptr<NavigationPlugin> navigation)
    : navigation_(std::move(navigation)) {}

TextInputPlugin::~TextInputPlugin() = default;

void TextInputPlugin::SetVirtualKeyboard(std::function<void()> show, std::function<void()> hide) {
  virtual_keyboard_show_ = std::move(show);
  virtual_keyboard_hide_ = std::move(hide);
}

// The handlers capture `this`, so the plugin must stay alive for as long as the channel can call
// them.
Status TextInputPlugin::InitPlugin(plugin::BinaryMessenger& m) {
  messenger_ = &m;
  channel_ = std::make_unique<plugin::MethodChannel>(m, "flutter/textinput",
                                                     plugin::JSONMethodCodec::Shared());
  if (!navigation_) {
    own_navigation_ = std::make_unique<plugin::MethodChannel>(m, "flutter/navigation",
                                                              plugin::JSONMethodCodec::Shared());
  }
  channel_->SetMethodCallHandlerSync("TextInput.setClient", [this](const CodecValue& args) {
    // The reply is preset to null because guarded() swallows a throw: the framework then gets an
    // ordinary null result, while a decoding failure is assigned as an error.
    Result<CodecValue> reply = CodecValue();
    guarded([&] { reply = HandleSetClient(args); });
    return reply;
  });
  channel_->SetMethodCallHandlerSync("TextInput.clearClient",
                                     [this](const CodecValue&) -> Result<CodecValue> {
                                       // Id 0 means no client. The configuration and the text
                                       // stay, but typing and editing keys are ignored until the
                                       // next setClient.
                                       client_id_ = 0;
                                       return CodecValue();
                                     });
  channel_->SetMethodCallHandlerSync("TextInput.setEditingState", [this](const CodecValue& args) {
    Result<CodecValue> reply = CodecValue();
    guarded([&] { reply = HandleSetEditingState(args); });
    return reply;
  });
  // The two keyboard hooks are optional; without one the call still succeeds and does nothing.
  channel_->SetMethodCallHandler("TextInput.show", [this](const CodecValue&) -> Result<CodecValue> {
    if (virtual_keyboard_show_) virtual_keyboard_show_();
    return CodecValue();
  });
  channel_->SetMethodCallHandler("TextInput.hide", [this](const CodecValue&) -> Result<CodecValue> {
    if (virtual_keyboard_hide_) virtual_keyboard_hide_();
    return CodecValue();
  });
  return Ok();
}

Status TextInputPlugin::InitPluginGLFW(GLFWwindow* w) {
  window_ = w;
  if (!clipboard_) clipboard_ = NewGlfwTextClipboard(w);
  return Ok();
}

// Expects the array [id, configuration]. Null arguments leave `raw` empty, so they end in the same
// out_of_range throw as a short array.
Result<CodecValue> TextInputPlugin::HandleSetClient(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, parseArguments(args), kSetClientArgumentsText);
  // These pointers lead into `doc`, which therefore has to live until decoding is done.
  std::vector<const rapidjson::Value*> raw;
  if (doc.IsArray()) {
    for (const auto& v : doc.GetArray()) raw.push_back(&v);
  } else if (!doc.IsNull()) {
    return typeError(doc, "array").Wrap(kSetClientArgumentsText);
  }
  // A short array is a fault of the caller: at() throws into the guard.
  const rapidjson::Value& id = *raw.at(0);
  const rapidjson::Value& conf = *raw.at(1);
  double newID = 0;
  // A null id is accepted and leaves 0, which amounts to selecting no client.
  if (id.IsNumber()) {
    newID = id.GetDouble();
  } else if (!id.IsNull()) {
    return typeError(id, "number").Wrap(kSetClientIdText);
  }
  DESKHOST_ASSIGN_OR_WRAP(TextInputClientConf newConf, decodeClientConf(conf), kSetClientConfText);
  // Assigned only after id and configuration have both decoded, so a failed call keeps the former
  // client whole. `editing_` is left alone: the old text stays until setEditingState replaces it.
  client_id_ = newID;
  client_conf_ = std::move(newConf);
  return CodecValue();
}

Result<CodecValue> TextInputPlugin::HandleSetEditingState(const CodecValue& args) {
  if (client_id_ == 0) return Error("cannot set editing state when no client is selected");
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, parseArguments(args),
                          kSetEditingStateArgumentsText);
  DESKHOST_ASSIGN_OR_WRAP(EditingStateArgs state, decodeEditingState(doc),
                          kSetEditingStateArgumentsText);
  std::u32string text = DecodeUtf8(state.text);
  // A negative index marks a selection that is not valid. The cursor then goes to the end of the
  // text, and since the framework's copy now differs from ours, the corrected state is sent back.
  if (state.selection_base < 0 || state.selection_extent < 0) {
    // Measured before the move below empties `text`, and in code points: "héllo" gives 5 although
    // it is 6 bytes long.
    const int64_t end = static_cast<int64_t>(text.size());
    editing_.Set(std::move(text), end, end);
    UpdateEditingState();
    PrintLine("deskhost: recover from wrong editingState: invalid text selection: selectionBase:" +
              std::to_string(state.selection_base) + ", selectionExtent:" +
              std::to_string(state.selection_extent) + ". Refer to deskhost-desktop/deskhost#221");
    return CodecValue();
  }
  // Indexes beyond the text are stored as they came; the model clamps them when an operation reads
  // them. Nothing is sent, as the framework already has this state.
  editing_.Set(std::move(text), state.selection_base, state.selection_extent);
  return CodecValue();
}

void TextInputPlugin::UpdateEditingState() {
  // Without InitPlugin there is no channel, so an edit made before it stays local.
  if (!channel_) return;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  writeClientID(w, client_id_);
  w.StartObject();
  w.Key("text");
  writeString(w, EncodeUtf8(editing_.word));
  w.Key("selectionBase");
  w.Int64(editing_.selectionBase);
  w.Key("selectionExtent");
  w.Int64(editing_.selectionExtent);
  // The host tracks neither affinity nor a composing range, so fixed values go out from here on,
  // whatever the framework last sent.
  w.Key("selectionAffinity");
  w.String("TextAffinity.downstream");
  w.Key("selectionIsDirectional");
  w.Bool(false);
  w.Key("composingBase");
  w.Int64(0);
  w.Key("composingExtent");
  w.Int64(0);
  w.EndObject();
  w.EndArray();
  // A lost update is not reported; the next one carries the whole state.
  (void)channel_->InvokeMethod("TextInputClient.updateEditingState",
                               CodecValue(plugin::JsonText{buffer.GetString()}));
}

void TextInputPlugin::PerformAction(const std::string& action) {
  if (!channel_) return;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  writeClientID(w, client_id_);
  writeString(w, action);
  w.EndArray();
  (void)channel_->InvokeMethod("TextInputClient.performAction",
                               CodecValue(plugin::JsonText{buffer.GetString()}));
}

void TextInputPlugin::PopRoute() {
  plugin::MethodChannel* navigation = navigation_ ? navigation_->channel() : own_navigation_.get();
  // `own_navigation_` is null until InitPlugin has run; the check turns a missing channel into the
  // printed error below instead of a call through a null pointer.
  Status sent = navigation != nullptr ? navigation->InvokeMethod("popRoute", CodecValue())
                                      : Status(Error("navigation channel is not open"));
  if (!sent.ok()) {
    PrintLine("deskhost: failed to pop route after escape key press: " + sent.error().Text());
  }
}

void TextInputPlugin::AddChar(std::u32string_view codepoints) {
  editing_.Insert(codepoints);
  UpdateEditingState();
}

void TextInputPlugin::GlfwCharCallback(unsigned int codepoint) {
  guarded([&] {
    if (client_id_ == 0) return;
    char32_t c = codepoint;
    // Only the "characters" mode changes what is typed; in other modes, such as "words", the
    // character goes in as it came.
    if (client_conf_.text_capitalization == "TextCapitalization.characters") c = SimpleUpperCase(c);
    // The view refers to the local `c` and is valid only during this call.
    AddChar(std::u32string_view(&c, 1));
  });
}

void TextInputPlugin::GlfwKeyCallback(int key, int /*scancode*/, int action, int mods) {
  guarded([&] { KeyCallback(key, action, mods); });
}

void TextInputPlugin::KeyCallback(int key, int action, int mods) {
  // Tested before the client check, so Escape works with no field focused. Only the press counts:
  // holding the key pops one route, not one per repeat.
  if (key == kKeyEscape && action == kActionPress) {
    PopRoute();
    return;
  }
  if ((action != kActionPress && action != kActionRepeat) || client_id_ == 0) return;
  const bool shift = (mods & kModShift) != 0;
  const bool control = (mods & kModControl) != 0;
  switch (key) {
    case kKeyEnter:
      // Returns early, so Ctrl+Enter sends the action alone, with no newline and no state.
      if (control) {
        PerformAction("TextInputAction.done");
        return;
      }
      // The newline is inserted and sent before the action, so the framework sees the new text
      // first. With the final update, Enter at 1 in "ab" sends state, action, state.
      if (client_conf_.input_type.name == "TextInputType.multiline") AddChar(U"\n");
      PerformAction(client_conf_.input_action);
      break;
    case kKeyBackspace:
      // True means a selection was removed; that state is sent here and again at the end, so the
      // framework gets it twice.
      if (editing_.Backspace(shift, control)) UpdateEditingState();
      break;
    case kKeyDelete:
      if (editing_.Delete(shift, control)) UpdateEditingState();
      break;
    case kKeyLeft:
      editing_.Left(shift, control);
      break;
    case kKeyRight:
      editing_.Right(shift, control);
      break;
    case kKeyHome:
      editing_.Home(shift);
      break;
    case kKeyEnd:
      editing_.End(shift);
      break;
    default:
      if (!control) break;
      if (key == keyboard_layout_.select_all) {
        editing_.SelectAll();
      } else if (key == keyboard_layout_.copy || key == keyboard_layout_.cut) {
        const std::string selected = editing_.SelectedText();
        // Leaving here keeps the clipboard's earlier content when nothing is selected.
        if (selected.empty()) break;
        if (clipboard_) clipboard_->SetString(selected);
        // Comes after the clipboard call on purpose of order: if SetString throws, the text has
        // not been removed yet.
        if (key == keyboard_layout_.cut) editing_.RemoveSelection();
      }
      break;
  }
  // Reached also by keys that edit nothing, so pressing Q sends the stored state back unchanged.
  UpdateEditingState();
}

}  // namespace deskhost
