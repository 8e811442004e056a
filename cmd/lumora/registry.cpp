/*
 * Builds the window and plugin options a single time and hands out that one list by reference. The
 * namespace-scope reference kProgramOptions calls ProgramOptions during static initialisation,
 * which runs build; main's later call gets the finished list and copies it before adding its own
 * options. The order of the entries matters, because a plugin's place decides which handler keeps
 * a shared channel name.
 */
#include "cmd/lumora/registry.h"

#include <memory>

#include "base/console.h"
#include "plugins/agora/agora_plugin.h"
#include "plugins/audio_player/audio_player_plugin.h"
#include "plugins/default_channel/default_channel_plugin.h"
#include "plugins/published/published_plugins.h"
#include "plugins/veskcloud/veskcloud_plugin.h"

namespace lumora {
namespace {

namespace published = lumora::plugins::published;
using deskhost::AddPlugin;

// The vendor and application folder names of the published plugins' data.
constexpr const char* kVendorOvra = "ovra";
constexpr const char* kVendorZeph = "com.zeph.lumora";
constexpr const char* kApplication = "lumora";

std::vector<deskhost::Option> build() {
  // The limits repeat the opening size as both minimum and maximum, 512 by 768, so the user cannot
  // resize the window.
  std::vector<deskhost::Option> options = {
      deskhost::WindowInitialDimensions(512, 768),
      deskhost::WindowDimensionLimits(512, 768, 512, 768),
      // Registrations 1 to 10. A later registration of a channel name
      // replaces the earlier handler, so 11 to 15 below are the ones that
      // answer the application.
      AddPlugin(std::make_shared<published::DatabasePlugin>(kVendorOvra, kApplication)),      // 1
      AddPlugin(std::make_shared<published::PreferencesPlugin>(kVendorOvra, kApplication)),   // 2
      AddPlugin(std::make_shared<published::PackageInfoPlugin>()),                            // 3
      AddPlugin(std::make_shared<published::PathProviderPlugin>(kVendorOvra, kApplication)),  // 4
      AddPlugin(std::make_shared<published::UrlLauncherPlugin>()),                            // 5
      AddPlugin(std::make_shared<published::ImagePickerPlugin>()),                            // 6
      AddPlugin(std::make_shared<lumora::plugins::agora::VoiceRoomPlugin>()),                 // 7
      AddPlugin(std::make_shared<lumora::plugins::veskcloud::VeskcloudPlugin>()),             // 8
      AddPlugin(std::make_shared<plugins::audio_player::AudioPlayerPlugin>()),                // 9
      AddPlugin(std::make_shared<plugins::default_channel::DefaultChannelPlugin>()),          // 10
  };
  // Registrations 11 to 15.
  options.push_back(AddPlugin(std::make_shared<published::ImagePickerPlugin>()));  // 11
  options.push_back(AddPlugin(std::make_shared<published::PackageInfoPlugin>()));  // 12
  // Registration 4 is the same plugin with the other vendor name, so this one has to stay after it
  // for com.zeph.lumora to be the name in effect; 14 stands to 2 in the same way. The database
  // plugin is registered once, as 1, and keeps ovra.
  options.push_back(
      AddPlugin(std::make_shared<published::PathProviderPlugin>(kVendorZeph, kApplication)));  // 13
  options.push_back(
      AddPlugin(std::make_shared<published::PreferencesPlugin>(kVendorZeph, kApplication)));  // 14
  options.push_back(AddPlugin(std::make_shared<published::UrlLauncherPlugin>()));             // 15
  // Registrations 16 to 21, the built-in plugins, are appended by
  // deskhost::NewApplication.

  deskhost::PrintLine(
      "Adding the VideoPlayerPlugin plugin to your project is risky!\n"
      "Please read the plugin README!");
  deskhost::PrintLine(
      "The VideoPlayerPlugin is left out of this build; its registration line can be enabled "
      "in cmd/lumora/registry.cpp.");
  return options;
}

// Built before the entry runs, as the program starts.
[[maybe_unused]] const std::vector<deskhost::Option>& kProgramOptions = ProgramOptions();

}  // namespace

const std::vector<deskhost::Option>& ProgramOptions() {
  // A function-local static is initialised on the first call, so the list is ready whichever
  // caller comes first, and the notices in build are printed once.
  static const std::vector<deskhost::Option> options = build();
  return options;
}

}  // namespace lumora
