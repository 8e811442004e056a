#include "plugins/default_channel/default_channel_plugin.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "flutter/plugin/standard_codec.h"
#include "host_services/file_access.h"
#include "host_services/gbk.h"
#include "host_services/launcher.h"
#include "host_services/system_version.h"
#include "host_services/temp_folder.h"
#include "host_services/web_view.h"
#include "plugins/default_channel/file_md5.h"
#include "plugins/default_channel/mac_address.h"

namespace lumora::plugins::default_channel {

using deskhost::Error;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
namespace hs = deskhost::host_services;

const char* const kTokenCaptureScript =
    "(function(){var h=window.location.hash;if(!h||h.length<2)return;"
    "var pairs=h.substring(1).split('&');"
    "for(var i=0;i<pairs.length;i++){var eq=pairs[i].indexOf('=');"
    "var name=eq<0?pairs[i]:pairs[i].substring(0,eq);"
    "if(name==='access_token'){window.external.invoke(eq<0?'':pairs[i].substring(eq+1));return;}}"
    "})();";

namespace {

// A string argument; throws when it is of another kind (the channel reports).
const std::string& StringArgument(const CodecValue& args, const char* method) {
  if (!args.Is<std::string>()) throw std::invalid_argument(std::string(method) + ": not a string");
  return args.Get<std::string>();
}

// One string entry of a map argument; throws when missing or of another kind.
std::string MapString(const CodecValue& args, const char* key) {
  if (!args.Is<CodecMap>()) throw std::invalid_argument("arguments are not a map");
  const CodecValue* v = args.Find(key);
  if (v == nullptr || !v->Is<std::string>()) {
    throw std::invalid_argument(std::string("\"") + key + "\" is missing or not a string");
  }
  return v->Get<std::string>();
}

// Text as this platform's web view takes it.
std::string ViewText(const std::string& utf8) {
  return hs::WebViewTakesGbk() ? hs::Utf8ToGbk(utf8) : utf8;
}

// The seconds of the wall clock, for the once-a-second capture.
std::time_t WholeSeconds() { return std::time(nullptr); }

// One login call's result: written by the view's callback on the web view
// thread, read by the call after the view's loop has ended.
class LoginResult {
 public:
  void Set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

DefaultChannelPlugin::DefaultChannelPlugin(InterfaceSource interfaces)
    : interfaces_(std::move(interfaces)) {}

DefaultChannelPlugin::~DefaultChannelPlugin() = default;

Status DefaultChannelPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  channel_ = std::make_unique<deskhost::plugin::MethodChannel>(
      messenger, kChannelName, deskhost::plugin::StandardMethodCodec::Shared());
  channel_->SetMethodCallHandler("getChannel", [this](const CodecValue&) { return GetChannel(); });
  channel_->SetMethodCallHandler("getFileMD5",
                                 [this](const CodecValue& a) { return GetFileMd5(a); });
  channel_->SetMethodCallHandler("installEXE",
                                 [this](const CodecValue& a) { return InstallExe(a); });
  channel_->SetMethodCallHandler(
      "getMacAddress", [this](const CodecValue&) -> Result<CodecValue> { return MacAddress(); });
  channel_->SetMethodCallHandler(
      "getSystemInfo", [this](const CodecValue&) -> Result<CodecValue> { return SystemInfo(); });
  channel_->SetMethodCallHandler("openWebview",
                                 [this](const CodecValue& a) { return OpenWebview(a); });
  channel_->SetMethodCallHandler("openQQLogin",
                                 [this](const CodecValue& a) { return OpenLogin(a); });
  return deskhost::Ok();
}

Result<CodecValue> DefaultChannelPlugin::GetChannel() {
  // The shared temporary folder is anyone's: only a small regular file is
  // read, so a FIFO or a huge sparse file cannot stall or exhaust the host.
  DESKHOST_ASSIGN_OR_RETURN(
      std::string content,
      hs::ReadSmallRegularFile(hs::TempFolder() + "/" + kChannelFileName, kChannelFileLimit));
  return CodecValue(std::move(content));
}

Result<CodecValue> DefaultChannelPlugin::GetFileMd5(const CodecValue& args) {
  const std::string& path = StringArgument(args, "getFileMD5");
  if (path.empty()) return Error("path is empty");
  DESKHOST_ASSIGN_OR_RETURN(std::string hex, FileMd5Hex(path));
  return CodecValue(std::move(hex));
}

Result<CodecValue> DefaultChannelPlugin::InstallExe(const CodecValue& args) {
  const std::string& path = StringArgument(args, "installEXE");
  if (path.empty()) return Error("path is empty");
  // A launch that did not happen (no such file, a declined elevation, a
  // failed exec) leaves the host running with an error reply; once the
  // installer has started, the host ends at once and without the orderly
  // shut-down, so the installer can replace it.
  DESKHOST_TRY_WRAP(hs::LaunchDetached(path), "installEXE");
  std::fflush(stdout);
  hs::ExitProcessNow(kInstallerExitStatus);
}

std::string DefaultChannelPlugin::MacAddress() {
  Result<std::vector<hs::NetInterface>> list = interfaces_();
  if (!list.ok()) return "";
  return SelectMacAddress(*list);
}

CodecValue DefaultChannelPlugin::SystemInfo() {
  std::string version;
  if (Result<hs::SystemVersion> v = hs::ReadSystemVersion(); v.ok()) {
    version =
        std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build);
  }
  CodecMap info;
  info[CodecValue("version")] = CodecValue(version);
  info[CodecValue("model")] = CodecValue(version);
  info[CodecValue("mac")] = CodecValue(MacAddress());
  return CodecValue(std::move(info));
}

Result<CodecValue> DefaultChannelPlugin::OpenWebview(const CodecValue& args) {
  hs::WebViewSettings settings;
  settings.title = ViewText(MapString(args, "title"));
  settings.url = MapString(args, "url");
  settings.headers = ViewText(MapString(args, "headers"));
  settings.width = kWebViewWidth;
  settings.height = kWebViewHeight;
  settings.resizable = true;
  DESKHOST_TRY_WRAP(hs::RunWebViewWindow(std::move(settings)), "openWebview");
  return CodecValue(true);
}

Result<CodecValue> DefaultChannelPlugin::OpenLogin(const CodecValue& args) {
  // Phase: settings. Each call keeps its own result, so overlapping logins
  // never see each other's token; the header text is not used.
  auto result = std::make_shared<LoginResult>();
  hs::WebViewSettings settings;
  settings.title = ViewText(MapString(args, "title"));
  settings.url = MapString(args, "url");
  (void)MapString(args, "headers");
  settings.width = kWebViewWidth;
  settings.height = kWebViewHeight;
  settings.resizable = true;
  settings.debug = false;
  settings.on_invoke = [result](hs::WebView& view, const std::string& text) {
    result->Set(text);
    view.Terminate();
  };

  // Phase: the view runs until its window closes or the token arrives; the
  // view (and its window) is closed on every way out.
  DESKHOST_ASSIGN_OR_WRAP(std::unique_ptr<hs::WebView> view, hs::CreateWebView(std::move(settings)),
                          "openQQLogin");
  std::time_t noted = WholeSeconds();
  while (view->RunIteration()) {
    const std::time_t now = WholeSeconds();
    if (now - noted >= 1) {
      noted = now;
      view->Dispatch([](hs::WebView& v) { v.Eval(kTokenCaptureScript); });
    }
  }
  view.reset();
  return CodecValue(result->Get());
}

}  // namespace lumora::plugins::default_channel
