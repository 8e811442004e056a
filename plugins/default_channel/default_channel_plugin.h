// The default channel plugin: a handful of desktop services on
// "default_plugin_method_channel" — the channel file, file digests, the
// launch of an installer, the machine's address and system version, a web
// view window and a web view that captures a login token.
//
// Threads: InitPlugin runs on the main thread before the main loop; every
// handler runs as a task of its own (several at once). A web view handler
// keeps its task thread for the view's whole life; the view's window lives
// on the host's web view thread, never on the main loop. The plugin lives
// for the process. No handler guard: an exception inside a handler is left
// to the channel, which reports it and sends no reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"
#include "host_services/net_interfaces.h"

namespace lumora::plugins::default_channel {

inline constexpr const char* kChannelName = "default_plugin_method_channel";
inline constexpr const char* kChannelFileName = "lmdl_c.dat";
// Largest channel file "getChannel" reads; it holds a short channel name.
inline constexpr size_t kChannelFileLimit = size_t{1} << 20;
inline constexpr int kWebViewWidth = 800;
inline constexpr int kWebViewHeight = 600;
// Exit status of the host after "installEXE" has started the installer.
inline constexpr int kInstallerExitStatus = 1;

// Hands the page's access token to external.invoke, once the page's URL
// fragment carries an "access_token" pair. Evaluated about every second.
extern const char* const kTokenCaptureScript;

class DefaultChannelPlugin : public deskhost::Plugin {
 public:
  using InterfaceSource =
      std::function<deskhost::Result<std::vector<deskhost::host_services::NetInterface>>()>;

  // `interfaces` lists the network interfaces (tests pass a fake list).
  explicit DefaultChannelPlugin(
      InterfaceSource interfaces = deskhost::host_services::ListNetInterfaces);
  ~DefaultChannelPlugin() override;

  deskhost::Status InitPlugin(deskhost::plugin::BinaryMessenger& messenger) override;

 private:
  deskhost::Result<deskhost::plugin::CodecValue> GetChannel();
  deskhost::Result<deskhost::plugin::CodecValue> GetFileMd5(const deskhost::plugin::CodecValue&);
  deskhost::Result<deskhost::plugin::CodecValue> InstallExe(const deskhost::plugin::CodecValue&);
  std::string MacAddress();
  deskhost::plugin::CodecValue SystemInfo();
  deskhost::Result<deskhost::plugin::CodecValue> OpenWebview(const deskhost::plugin::CodecValue&);
  deskhost::Result<deskhost::plugin::CodecValue> OpenLogin(const deskhost::plugin::CodecValue&);

  InterfaceSource interfaces_;
  std::unique_ptr<deskhost::plugin::MethodChannel> channel_;
};

}  // namespace lumora::plugins::default_channel
