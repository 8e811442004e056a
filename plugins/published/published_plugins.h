#pragma once
// Our own versions of the published desktop plugins the host registers:
// each serves its published channel with the standard method codec.
//
// InitPlugin runs on the main thread before the main loop; the channels'
// handlers run as tasks of their own, several at once, so each plugin's
// state is guarded by its own lock. A plugin instance lives for the process.

#include <memory>
#include <string>

#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"
#include "plugins/published/desktop.h"
#include "plugins/published/preferences_store.h"
#include "plugins/published/sqlite_databases.h"

namespace lumora::plugins::published {

// Channel names of the published plugins.
inline constexpr const char* kDatabaseChannel = "com.tekartik.sqflite";
inline constexpr const char* kPreferencesChannel = "plugins.flutter.io/shared_preferences";
inline constexpr const char* kPackageInfoChannel = "plugins.flutter.io/package_info";
inline constexpr const char* kPathProviderChannel = "plugins.flutter.io/path_provider";
inline constexpr const char* kUrlLauncherChannel = "plugins.flutter.io/url_launcher";
inline constexpr const char* kImagePickerChannel = "plugins.flutter.io/image_picker";

// The prefix the preferences package puts before every key it stores.
inline constexpr const char* kPreferencesPrefix = "flutter.";
// Error codes of the URL opener and the image picker.
inline constexpr const char* kUrlRefusedCode = "url_refused";
inline constexpr const char* kLaunchFailedCode = "launch_failed";
inline constexpr const char* kNoCameraCode = "no_available_camera";
inline constexpr const char* kPickerFailedCode = "picker_failed";
// The image picker's "source" argument: the camera, or files on disk.
inline constexpr int64_t kImageSourceCamera = 0;
inline constexpr int64_t kImageSourceGallery = 1;
// Title of the file chooser the image picker shows.
inline constexpr const char* kPickImageTitle = "Choose an image";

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

// SQLite databases; files under the data folder / vendor / application.
class DatabasePlugin : public ChannelPlugin {
 public:
  DatabasePlugin(std::string vendor, std::string application);
  std::string folder() const;

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::string vendor_, application_;
  std::shared_ptr<SqliteDatabases> databases_;  // made in Register
};

// Preferences store; opens its store while initialising.
class PreferencesPlugin : public ChannelPlugin {
 public:
  PreferencesPlugin(std::string vendor, std::string application);
  std::string folder() const;

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::string vendor_, application_;
  std::shared_ptr<PreferencesStore> store_;  // made in Register
};

// The program's name, package name, version and build number.
class PackageInfoPlugin : public ChannelPlugin {
 public:
  PackageInfoPlugin() : ChannelPlugin(kPackageInfoChannel) {}

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;
};

// Standard folders; the application support folder is the vendor and
// application folder under the user's data folder.
class PathProviderPlugin : public ChannelPlugin {
 public:
  PathProviderPlugin(std::string vendor, std::string application);
  std::string folder() const;

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::string vendor_, application_;
};

// Opens http, https, mailto and file URLs with the desktop's handler and
// refuses every other scheme, and file URLs that name a program, a launcher
// or a remote share (file_url_policy.h).
class UrlLauncherPlugin : public ChannelPlugin {
 public:
  explicit UrlLauncherPlugin(std::shared_ptr<UrlOpener> opener = DesktopUrlOpener())
      : ChannelPlugin(kUrlLauncherChannel), opener_(std::move(opener)) {}

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::shared_ptr<UrlOpener> opener_;
};

// Lets the user choose an image file; the path, or null when cancelled.
class ImagePickerPlugin : public ChannelPlugin {
 public:
  explicit ImagePickerPlugin(std::shared_ptr<FileChooser> chooser = DesktopFileChooser())
      : ChannelPlugin(kImagePickerChannel), chooser_(std::move(chooser)) {}

 protected:
  deskhost::Status Register(deskhost::plugin::MethodChannel& channel) override;

 private:
  std::shared_ptr<FileChooser> chooser_;
};

// The URL's scheme in lower case, or "" when it has none. Any thread.
std::string UrlScheme(const std::string& url);
// True for the schemes the URL opener hands to the desktop.
bool UrlSchemeAllowed(const std::string& url);

}  // namespace lumora::plugins::published
