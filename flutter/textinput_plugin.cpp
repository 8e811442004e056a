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

using plugin::CodecValue;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int kKeyEscape = 256;
constexpr int kKeyEnter = 257;
constexpr int kKeyBackspace = 259;
constexpr int kKeyDelete = 261;
constexpr int kKeyRight = 262;
constexpr int kKeyLeft = 263;
constexpr int kKeyHome = 268;
constexpr int kKeyEnd = 269;
constexpr int kModShift = 1;
constexpr int kModControl = 2;
constexpr int kActionPress = 1;
constexpr int kActionRepeat = 2;

class glfwTextClipboard final : public TextClipboard {
 public:
  explicit glfwTextClipboard(GLFWwindow* window) : window_(window) {}
  void SetString(const std::string& text) override {
    glfwSetClipboardString(window_, text.c_str());
  }

 private:
  GLFWwindow* window_;
};

// The keyboard callbacks and the synchronous handlers are boundaries: a
// fault inside goes to the crash-report client and the caller carries on.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (...) {
    (void)ReportException(std::current_exception());
  }
}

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

Error typeError(const rapidjson::Value& v, const char* want) {
  return Error(std::string("cannot decode ") + jsonKind(v) + " as " + want);
}

// Method arguments as a parsed JSON document; absent arguments read as null.
Result<rapidjson::Document> parseArguments(const CodecValue& args) {
  std::string text;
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
  return doc;
}

// Field decoders: a missing key or null leaves the target as it is.
const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

Status decodeString(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* v = member(object, key);
  if (v == nullptr) return Ok();
  if (!v->IsString()) return typeError(*v, "text").Wrap(key);
  out.assign(v->GetString(), v->GetStringLength());
  return Ok();
}

Status decodeInt(const rapidjson::Value& object, const char* key, int64_t& out) {
  const rapidjson::Value* v = member(object, key);
  if (v == nullptr) return Ok();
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

struct argsEditingState {
  std::string Text;
  int64_t SelectionBase = 0;
  int64_t SelectionExtent = 0;
  std::string SelectionAffinity;
  bool SelectionIsDirectional = false;
  int64_t ComposingBase = 0;
  int64_t ComposingExtent = 0;
};

Result<argsEditingState> decodeEditingState(const rapidjson::Value& v) {
  argsEditingState s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return typeError(v, "object");
  DESKHOST_TRY(decodeString(v, "text", s.Text));
  DESKHOST_TRY(decodeInt(v, "selectionBase", s.SelectionBase));
  DESKHOST_TRY(decodeInt(v, "selectionExtent", s.SelectionExtent));
  DESKHOST_TRY(decodeString(v, "selectionAffinity", s.SelectionAffinity));
  DESKHOST_TRY(decodeBool(v, "selectionIsDirectional", s.SelectionIsDirectional));
  DESKHOST_TRY(decodeInt(v, "composingBase", s.ComposingBase));
  DESKHOST_TRY(decodeInt(v, "composingExtent", s.ComposingExtent));
  return s;
}

Result<argSetClientConf> decodeClientConf(const rapidjson::Value& v) {
  argSetClientConf conf;
  if (v.IsNull()) return conf;
  if (!v.IsObject()) return typeError(v, "object");
  if (const rapidjson::Value* type = member(v, "inputType")) {
    if (!type->IsObject()) return typeError(*type, "object").Wrap("inputType");
    DESKHOST_TRY(decodeString(*type, "name", conf.InputType.Name));
  }
  DESKHOST_TRY(decodeString(v, "inputAction", conf.InputAction));
  DESKHOST_TRY(decodeString(v, "textCapitalization", conf.TextCapitalization));
  return conf;
}

// Client ids are whole numbers in practice; they go out as integers then, as
// the framework wrote them.
void writeClientID(JsonWriter& w, double id) {
  if (std::isfinite(id) && std::trunc(id) == id && std::fabs(id) < 9.0e15) {
    w.Int64(static_cast<int64_t>(id));
  } else {
    w.Double(std::isfinite(id) ? id : 0);
  }
}

void writeString(JsonWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace

std::shared_ptr<TextClipboard> NewGlfwTextClipboard(GLFWwindow* window) {
  return std::make_shared<glfwTextClipboard>(window);
}

textinputPlugin::textinputPlugin(std::shared_ptr<navigationPlugin> navigation)
    : navigation_(std::move(navigation)) {}

textinputPlugin::~textinputPlugin() = default;

void textinputPlugin::SetVirtualKeyboard(std::function<void()> show, std::function<void()> hide) {
  virtualKeyboardShow = std::move(show);
  virtualKeyboardHide = std::move(hide);
}

Status textinputPlugin::InitPlugin(plugin::BinaryMessenger& m) {
  messenger = &m;
  channel = std::make_unique<plugin::MethodChannel>(m, "flutter/textinput",
                                                    plugin::JSONMethodCodec::Shared());
  if (!navigation_) {
    ownNavigation_ = std::make_unique<plugin::MethodChannel>(m, "flutter/navigation",
                                                             plugin::JSONMethodCodec::Shared());
  }
  channel->SetMethodCallHandlerSync("TextInput.setClient", [this](const CodecValue& args) {
    Result<CodecValue> reply = CodecValue();
    guarded([&] { reply = handleSetClient(args); });
    return reply;
  });
  channel->SetMethodCallHandlerSync("TextInput.clearClient",
                                    [this](const CodecValue&) -> Result<CodecValue> {
                                      clientID = 0;
                                      return CodecValue();
                                    });
  channel->SetMethodCallHandlerSync("TextInput.setEditingState", [this](const CodecValue& args) {
    Result<CodecValue> reply = CodecValue();
    guarded([&] { reply = handleSetEditingState(args); });
    return reply;
  });
  channel->SetMethodCallHandler("TextInput.show", [this](const CodecValue&) -> Result<CodecValue> {
    if (virtualKeyboardShow) virtualKeyboardShow();
    return CodecValue();
  });
  channel->SetMethodCallHandler("TextInput.hide", [this](const CodecValue&) -> Result<CodecValue> {
    if (virtualKeyboardHide) virtualKeyboardHide();
    return CodecValue();
  });
  return Ok();
}

Status textinputPlugin::InitPluginGLFW(GLFWwindow* w) {
  window = w;
  if (!clipboard_) clipboard_ = NewGlfwTextClipboard(w);
  return Ok();
}

Result<CodecValue> textinputPlugin::handleSetClient(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, parseArguments(args),
                          "failed to decode json arguments for handleSetClient");
  std::vector<const rapidjson::Value*> raw;
  if (doc.IsArray()) {
    for (const auto& v : doc.GetArray()) raw.push_back(&v);
  } else if (!doc.IsNull()) {
    return typeError(doc, "array").Wrap("failed to decode json arguments for handleSetClient");
  }
  // A short array is a fault of the caller: at() throws into the guard.
  const rapidjson::Value& id = *raw.at(0);
  const rapidjson::Value& conf = *raw.at(1);
  double newID = 0;
  if (id.IsNumber()) {
    newID = id.GetDouble();
  } else if (!id.IsNull()) {
    return typeError(id, "number").Wrap("failed to decode clientID for handleSetClient");
  }
  DESKHOST_ASSIGN_OR_WRAP(argSetClientConf newConf, decodeClientConf(conf),
                          "failed to decode clientConf for handleSetClient");
  clientID = newID;
  clientConf = std::move(newConf);
  return CodecValue();
}

Result<CodecValue> textinputPlugin::handleSetEditingState(const CodecValue& args) {
  if (clientID == 0) return Error("cannot set editing state when no client is selected");
  constexpr const char* kWords = "failed to decode json arguments for handleSetEditingState";
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, parseArguments(args), kWords);
  DESKHOST_ASSIGN_OR_WRAP(argsEditingState state, decodeEditingState(doc), kWords);
  std::u32string text = DecodeUtf8(state.Text);
  if (state.SelectionBase < 0 || state.SelectionExtent < 0) {
    const int64_t end = static_cast<int64_t>(text.size());
    editing_.Set(std::move(text), end, end);
    updateEditingState();
    PrintLine("deskhost: recover from wrong editingState: invalid text selection: selectionBase:" +
              std::to_string(state.SelectionBase) + ", selectionExtent:" +
              std::to_string(state.SelectionExtent) + ". Refer to deskhost-desktop/deskhost#221");
    return CodecValue();
  }
  editing_.Set(std::move(text), state.SelectionBase, state.SelectionExtent);
  return CodecValue();
}

void textinputPlugin::updateEditingState() {
  if (!channel) return;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  writeClientID(w, clientID);
  w.StartObject();
  w.Key("text");
  writeString(w, EncodeUtf8(editing_.word));
  w.Key("selectionBase");
  w.Int64(editing_.selectionBase);
  w.Key("selectionExtent");
  w.Int64(editing_.selectionExtent);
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
  (void)channel->InvokeMethod("TextInputClient.updateEditingState",
                              CodecValue(plugin::JsonText{buffer.GetString()}));
}

void textinputPlugin::performAction(const std::string& action) {
  if (!channel) return;
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  writeClientID(w, clientID);
  writeString(w, action);
  w.EndArray();
  (void)channel->InvokeMethod("TextInputClient.performAction",
                              CodecValue(plugin::JsonText{buffer.GetString()}));
}

void textinputPlugin::popRoute() {
  plugin::MethodChannel* navigation = navigation_ ? navigation_->channel() : ownNavigation_.get();
  Status sent = navigation != nullptr ? navigation->InvokeMethod("popRoute", CodecValue())
                                      : Status(Error("navigation channel is not open"));
  if (!sent.ok()) {
    PrintLine("deskhost: failed to pop route after escape key press: " + sent.error().Text());
  }
}

void textinputPlugin::addChar(std::u32string_view codepoints) {
  editing_.Insert(codepoints);
  updateEditingState();
}

void textinputPlugin::glfwCharCallback(unsigned int codepoint) {
  guarded([&] {
    if (clientID == 0) return;
    char32_t c = codepoint;
    if (clientConf.TextCapitalization == "TextCapitalization.characters") c = SimpleUpperCase(c);
    addChar(std::u32string_view(&c, 1));
  });
}

void textinputPlugin::glfwKeyCallback(int key, int /*scancode*/, int action, int mods) {
  guarded([&] { keyCallback(key, action, mods); });
}

void textinputPlugin::keyCallback(int key, int action, int mods) {
  if (key == kKeyEscape && action == kActionPress) {
    popRoute();
    return;
  }
  if ((action != kActionPress && action != kActionRepeat) || clientID == 0) return;
  const bool shift = (mods & kModShift) != 0;
  const bool control = (mods & kModControl) != 0;
  switch (key) {
    case kKeyEnter:
      if (control) {
        performAction("TextInputAction.done");
        return;
      }
      if (clientConf.InputType.Name == "TextInputType.multiline") addChar(U"\n");
      performAction(clientConf.InputAction);
      break;
    case kKeyBackspace:
      if (editing_.Backspace(shift, control)) updateEditingState();
      break;
    case kKeyDelete:
      if (editing_.Delete(shift, control)) updateEditingState();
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
      if (key == keyboardLayout.SelectAll) {
        editing_.SelectAll();
      } else if (key == keyboardLayout.Copy || key == keyboardLayout.Cut) {
        const std::string selected = editing_.SelectedText();
        if (selected.empty()) break;
        if (clipboard_) clipboard_->SetString(selected);
        if (key == keyboardLayout.Cut) editing_.RemoveSelection();
      }
      break;
  }
  updateEditingState();
}

}  // namespace deskhost
