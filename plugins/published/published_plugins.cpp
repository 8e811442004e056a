#include "plugins/published/published_plugins.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "flutter/plugin/standard_codec.h"
#include "plugins/published/data_folder.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecValue;

namespace {

// Creates `folder` and its parents; an existing folder is fine.
Status makeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("mkdir " + folder + ": " + ec.message());
  if (!std::filesystem::is_directory(folder, ec))
    return Error("mkdir " + folder + ": not a folder");
  return Ok();
}

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? std::string(t) : std::string("/tmp");
}

}  // namespace

Status ChannelPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  channel_ = deskhost::plugin::NewMethodChannel(messenger, channelName_,
                                                deskhost::plugin::StandardMethodCodec::Shared());
  return Register(*channel_);
}

Status ChannelPlugin::Register(deskhost::plugin::MethodChannel&) { return Ok(); }

DatabasePlugin::DatabasePlugin(std::string vendor, std::string application)
    : ChannelPlugin(kDatabaseChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string DatabasePlugin::folder() const { return VendorAppFolder(vendor_, application_); }

PreferencesPlugin::PreferencesPlugin(std::string vendor, std::string application)
    : ChannelPlugin(kPreferencesChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string PreferencesPlugin::folder() const { return VendorAppFolder(vendor_, application_); }

Status PreferencesPlugin::Register(deskhost::plugin::MethodChannel&) {
  // The store lives in the folder; opening it means the folder must exist.
  DESKHOST_TRY_WRAP(makeFolder(folder()), "failed to open the preferences store");
  return Ok();
}

PathProviderPlugin::PathProviderPlugin(std::string vendor, std::string application)
    : ChannelPlugin(kPathProviderChannel),
      vendor_(std::move(vendor)),
      application_(std::move(application)) {}

std::string PathProviderPlugin::folder() const { return VendorAppFolder(vendor_, application_); }

Status PathProviderPlugin::Register(deskhost::plugin::MethodChannel& channel) {
  const std::string support = folder();
  channel.HandleFunc("getApplicationSupportDirectory",
                     [support](const CodecValue&) -> Result<CodecValue> {
                       DESKHOST_TRY(makeFolder(support));
                       return CodecValue(support);
                     });
  channel.HandleFunc("getTemporaryDirectory", [](const CodecValue&) -> Result<CodecValue> {
    return CodecValue(tempFolder());
  });
  return Ok();
}

}  // namespace lumora::plugins::published
