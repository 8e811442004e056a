#include "plugins/published/published_plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "plugins/published/data_folder.h"

namespace lumora::plugins::published {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps the handlers the plugins register.
class RecordingMessenger : public deskhost::plugin::BinaryMessenger {
 public:
  deskhost::Status Send(std::string_view, std::span<const uint8_t>) override {
    return deskhost::Ok();
  }
  deskhost::Result<std::vector<uint8_t>> SendWithReply(std::string_view,
                                                       std::span<const uint8_t>) override {
    return deskhost::Error("not connected");
  }
  void SetChannelHandler(std::string_view channel,
                         deskhost::plugin::ChannelHandlerFunc handler) override {
    channels[std::string(channel)] = static_cast<bool>(handler);
  }
  std::map<std::string, bool> channels;
};

TEST(DataFolder, VendorAndApplicationUnderTheUserDataFolder) {
  ScopedEnv env;
  env.Set("APPDATA", "/data");
  EXPECT_EQ(VendorAppFolder("ovra", "lumora"), "/data/ovra/lumora");
  env.Set("APPDATA", "");
  env.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(VendorAppFolder("com.zeph.lumora", "lumora"), "/xdg/com.zeph.lumora/lumora");
}

class PublishedPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("published_plugins_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.Set("APPDATA", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  ScopedEnv env_;
};

TEST_F(PublishedPlugins, EachRegistersItsPublishedChannel) {
  RecordingMessenger m;
  std::vector<std::shared_ptr<ChannelPlugin>> plugins = {
      std::make_shared<DatabasePlugin>("ovra", "lumora"),
      std::make_shared<PreferencesPlugin>("ovra", "lumora"),
      std::make_shared<PackageInfoPlugin>(),
      std::make_shared<PathProviderPlugin>("ovra", "lumora"),
      std::make_shared<UrlLauncherPlugin>(),
      std::make_shared<ImagePickerPlugin>(),
  };
  for (auto& p : plugins) ASSERT_TRUE(p->InitPlugin(m).ok()) << p->TypeName();
  EXPECT_EQ(m.channels, (std::map<std::string, bool>{
                            {"com.tekartik.sqflite", true},
                            {"plugins.flutter.io/shared_preferences", true},
                            {"plugins.flutter.io/package_info", true},
                            {"plugins.flutter.io/path_provider", true},
                            {"plugins.flutter.io/url_launcher", true},
                            {"plugins.flutter.io/image_picker", true},
                        }));
}

TEST_F(PublishedPlugins, PreferencesOpensItsStoreFolderWhileInitialising) {
  RecordingMessenger m;
  PreferencesPlugin first("ovra", "lumora");
  PreferencesPlugin second("com.zeph.lumora", "lumora");
  ASSERT_TRUE(first.InitPlugin(m).ok());
  ASSERT_TRUE(second.InitPlugin(m).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "ovra" / "lumora"));
  EXPECT_TRUE(fs::is_directory(root_ / "com.zeph.lumora" / "lumora"));
  // The other plugins leave the disk alone while initialising.
  DatabasePlugin db("elsewhere", "lumora");
  ASSERT_TRUE(db.InitPlugin(m).ok());
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(PublishedPlugins, PreferencesInitFailsWhenTheDataFolderIsAFile) {
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  env_.Set("APPDATA", file.string());
  RecordingMessenger m;
  PreferencesPlugin p("ovra", "lumora");
  deskhost::Status s = p.InitPlugin(m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("failed to open the preferences store: mkdir ", 0), 0u)
      << s.error().Text();
}

}  // namespace
}  // namespace lumora::plugins::published
