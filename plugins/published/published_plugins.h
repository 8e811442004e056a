#pragma once
// Our own minimal versions of the published desktop plugins the host
// registers: each serves its published channel with the standard method codec.
//
// InitPlugin runs on the main thread before the main loop; the channels'
// handlers run as their own tasks. A plugin instance lives for the process.

#include <memory>
#include <string>

#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"

namespace lumora::plugins::published {

// Channel names of the published plugins.
inline constexpr const char* kDatabaseChannel = "com.tekartik.sqflite";
inline constexpr const char* kPreferencesChannel = "plugins.flutter.io/shared_preferences";
inline constexpr const char* kPackageInfoChannel = "plugins.flutter.io/package_info";
inline constexpr const char* kPathProviderChannel = "plugins.flutter.io/path_provider";
inline constexpr const char* kUrlLauncherChannel = "plugins.flutter.io/url_launcher";
inline constexpr const char* kImagePickerChannel = "plugins.flutter.io/image_picker";

// Base of the six: one method channel under a fixed name.
class ChannelPlugin : public deskhost::Plugin {
 public:
  explicit ChannelPlugin(std::string channelName) : channelName_(std::move(channelName)) {}
  deskhost::Status InitPlugin(deskhost::plugin::BinaryMessenger& messenger) override;
  const std::string& channelName() const { return channelName_; }

 protected:
  // Registers the plugin's methods on its fresh channel. Main thread.
  virtual deskhost::Status Register(deskhost::plugin::MethodChannel& channel);

 private:
  std::string channelName_;
  std::unique_ptr<deskhost::plugin::MethodChannel> channel_;
};

// SQLite database; files under the data folder / vendor / application.
class DatabasePlugin : public ChannelPlugin {
 public:
  DatabasePlugin(std::string vendor, std::string application);
  std::string folder() const;

 private:
  std::string vendor_, application_;
};

// Preferences store; opens its store folder while initialising.
class PreferencesPlugin : public ChannelPlugin {
 public:
  PreferencesPlugin(std::string vendor, std::string application);
  std::string folder() const;

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::string vendor_, application_;
};

class PackageInfoPlugin : public ChannelPlugin {
 public:
  PackageInfoPlugin() : ChannelPlugin(kPackageInfoChannel) {}
};

// Standard folders; answers with the folders of its vendor and application.
class PathProviderPlugin : public ChannelPlugin {
 public:
  PathProviderPlugin(std::string vendor, std::string application);
  std::string folder() const;

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::string vendor_, application_;
};

class UrlLauncherPlugin : public ChannelPlugin {
 public:
  UrlLauncherPlugin() : ChannelPlugin(kUrlLauncherChannel) {}
};

class ImagePickerPlugin : public ChannelPlugin {
 public:
  ImagePickerPlugin() : ChannelPlugin(kImagePickerChannel) {}
};

}  // namespace lumora::plugins::published
