#include "plugins/default_channel/default_channel_plugin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "base/testing/fake_crash_reporter.h"
#include "base/testing/unique_name.h"
#if defined(_WIN32)
#include "base/win_text.h"
#endif
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/in_memory_messenger.h"
#include "host_services/system_version.h"
#include "plugins/default_channel/file_md5.h"
#include "plugins/default_channel/mac_address.h"
#include "testing/scoped_env.h"

namespace lumora::plugins::default_channel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deskhost::Error;
using deskhost::Result;
using deskhost::host_services::NetInterface;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::CallMethod;
using deskhost::testing::CallOutcome;

// A temporary folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            (deskhost::testing::ProcessUniqueName("default_channel_test_") + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// The system's texts for a missing file and for a folder opened as a file.
#if defined(_WIN32)
// ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED: a folder cannot be opened
// as a file there, so the open fails rather than the read.
constexpr uint32_t kWinFileNotFound = 2;
constexpr uint32_t kWinAccessDenied = 5;
std::string MissingFileText() { return deskhost::win::SystemErrorText(kWinFileNotFound); }
std::string FolderAsFileText() { return deskhost::win::SystemErrorText(kWinAccessDenied); }
// The variable the system's temporary folder comes from first.
constexpr const char* kTempVariable = "TMP";
#else
std::string MissingFileText() { return std::strerror(ENOENT); }
std::string FolderAsFileText() { return std::strerror(EISDIR); }
constexpr const char* kTempVariable = "TMPDIR";
#endif

std::vector<NetInterface> FakeInterfaces() {
  return {
      {"lo", true, {}},                                        // no address
      {"down0", false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // not up
      {"veth0", true, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},   // locally assigned
      {"eth0", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},    // the one
      {"eth1", true, {0x00, 0x99, 0x88, 0x77, 0x66, 0x55}},
  };
}

class DefaultChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok()); }

  CallOutcome Call(const std::string& method, CodecValue args = CodecValue()) {
    return CallMethod(messenger_, kChannelName, method, std::move(args));
  }
  // The success value of `method`, failing the test on an error reply.
  std::string Text(const std::string& method, CodecValue args = CodecValue()) {
    CallOutcome out = Call(method, std::move(args));
    EXPECT_FALSE(out.error.has_value()) << method << ": " << out.error->Message();
    EXPECT_TRUE(out.value.has_value() && out.value->Is<std::string>()) << method;
    return out.value.has_value() && out.value->Is<std::string>() ? out.value->Get<std::string>()
                                                                 : "";
  }

  deskhost::testing::ScopedFakeCrashReporter crash_;
  deskhost::testing::InMemoryMessenger messenger_;
  DefaultChannelPlugin plugin_{[] { return Result<std::vector<NetInterface>>(FakeInterfaces()); }};
  TempDir dir_;
};

TEST_F(DefaultChannelTest, Md5OfKnownContents) {
  const struct {
    const char* content;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path file = dir_.Write("f.bin", c.content);
    EXPECT_EQ(Text("getFileMD5", CodecValue(file.string())), c.md5);
  }
}

TEST_F(DefaultChannelTest, Md5OverSeveralReadPiecesMatchesOneShotDigest) {
  // Not a multiple of any power-of-two piece size, with varied bytes.
  std::string content(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string expected;
  char hex[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    expected += hex;
  }
  EXPECT_EQ(Text("getFileMD5", CodecValue(dir_.Write("big.bin", content).string())), expected);
}

TEST_F(DefaultChannelTest, Md5OfA100MiBFileStaysInBoundedMemory) {
  constexpr std::uintmax_t kSize = std::uintmax_t{100} << 20;
  const fs::path file = dir_.path() / "hundred.bin";
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, kSize);  // 100 MiB of zero bytes
#if !defined(_WIN32)
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
#endif
  // md5sum of 100 MiB of zero bytes.
  EXPECT_EQ(Text("getFileMD5", CodecValue(file.string())), "2f282b84e7e608d5852449ed940bfc51");
#if !defined(_WIN32)  // the peak size is measured on Linux only
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Peak resident size (KiB) grew by far less than the file.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
#endif
}

TEST_F(DefaultChannelTest, Md5FailuresCarryTheSystemsText) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
    {(dir_.path() / "missing.bin").string(), MissingFileText()},  // open fails
    {dir_.path().string(), FolderAsFileText()},                   // a folder, not a file
    {"", "path is empty"},
#if !defined(_WIN32)
    // A device would be read without end, a FIFO with no writer waited on.
    {"/dev/zero", "not a regular file"},
    {(dir_.path() / "fifo").string(), "not a regular file"},
#endif
  };
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0) << std::strerror(errno);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CallOutcome out = Call("getFileMD5", CodecValue(c.path));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Code(), "error");
    EXPECT_EQ(out.error->Message(), c.message);
  }
}

TEST_F(DefaultChannelTest, ArgumentOfAnotherKindGetsNoReplyAndIsReported) {
  const char* methods[] = {"getFileMD5", "installEXE", "openWebview", "openQQLogin"};
  size_t events = 0;
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    CallOutcome out = Call(m, CodecValue(int32_t{5}));
    EXPECT_FALSE(out.replied);
    events += 2;  // capture, then flush
    EXPECT_TRUE(crash_->WaitForEvents(events));
  }
}

TEST_F(DefaultChannelTest, ChannelFileFromTheTemporaryFolder) {
  lumora::testing::ScopedEnv env;
  env.Set(kTempVariable, dir_.path().string().c_str());
  CallOutcome missing = Call("getChannel");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->Code(), "error");
  EXPECT_EQ(missing.error->Message(), MissingFileText());

  dir_.Write(kChannelFileName, "store-42\nsecond line");
  EXPECT_EQ(Text("getChannel"), "store-42\nsecond line");
}

// The temporary folder is shared with every user: what sits there under
// the channel file's name may be a FIFO or a huge sparse file, which must
// give an error at once instead of a stalled or exhausted host.
TEST_F(DefaultChannelTest, ChannelFileMustBeASmallRegularFile) {
  lumora::testing::ScopedEnv env;
  env.Set(kTempVariable, dir_.path().string().c_str());
  const fs::path file = dir_.path() / kChannelFileName;
  const std::string largest(kChannelFileLimit, 'c');
  dir_.Write(kChannelFileName, largest);
  EXPECT_EQ(Text("getChannel"), largest);

  { std::ofstream(file, std::ios::binary | std::ios::trunc); }
  fs::resize_file(file, std::uintmax_t{1} << 32);  // 4 GiB, no blocks on disk
  CallOutcome huge = Call("getChannel");
  ASSERT_TRUE(huge.error.has_value());
  EXPECT_EQ(huge.error->Message(), "larger than 1048576 bytes");
  dir_.Write(kChannelFileName, largest + "!");
  CallOutcome over = Call("getChannel");
  ASSERT_TRUE(over.error.has_value());
  EXPECT_EQ(over.error->Message(), "larger than 1048576 bytes");
#if !defined(_WIN32)
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto reply = std::async(std::launch::async, [&] { return Call("getChannel"); });
  if (reply.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "getChannel waits on a FIFO";
    // Give the stuck reader a writer that ends at once, so the test ends.
    ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
  }
  CallOutcome fifo = reply.get();
  ASSERT_TRUE(fifo.error.has_value());
  EXPECT_EQ(fifo.error->Message(), "not a regular file");
#endif
}

TEST(MacAddress, SelectionRule) {
  const struct {
    const char* name;
    std::vector<NetInterface> list;
    std::string want;
  } cases[] = {
      {"SkipsDownEmptyAndLocallyAssigned", FakeInterfaces(), "00:1a:2b:3c:4d:5e"},
      {"NoneQualifies",
       {{"lo", true, {}},
        {"veth0", true, {0x06, 1, 2, 3, 4, 5}},
        {"eth0", false, {0, 1, 2, 3, 4, 5}}},
       ""},
      {"EmptyList", {}, ""},
      {"FirstOfSeveralGlobal",
       {{"a", true, {0xfc, 0, 0, 0, 0, 1}}, {"b", true, {0xfc, 0xff, 0xee, 0xdd, 0xcc, 0xbb}}},
       "fc:00:00:00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectMacAddress(c.list), c.want);
  }
}

TEST_F(DefaultChannelTest, AddressAndSystemInfo) {
  EXPECT_EQ(Text("getMacAddress"), "00:1a:2b:3c:4d:5e");

  CallOutcome out = Call("getSystemInfo");
  ASSERT_TRUE(out.value.has_value());
  ASSERT_TRUE(out.value->Is<CodecMap>());
  const CodecValue* version = out.value->Find("version");
  const CodecValue* model = out.value->Find("model");
  const CodecValue* mac = out.value->Find("mac");
  ASSERT_TRUE(version && model && mac);
  EXPECT_EQ(out.value->Get<CodecMap>().size(), 3u);
  Result<deskhost::host_services::SystemVersion> v = deskhost::host_services::ReadSystemVersion();
  ASSERT_TRUE(v.ok());
  const std::string want =
      std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build);
  EXPECT_EQ(*version, CodecValue(want));
  EXPECT_EQ(*model, CodecValue(want));
  EXPECT_TRUE(std::regex_match(want, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_EQ(*mac, CodecValue("00:1a:2b:3c:4d:5e"));
}

TEST(DefaultChannelInterfaces, AFailedInterfaceListGivesTheEmptyAddress) {
  deskhost::testing::InMemoryMessenger messenger;
  DefaultChannelPlugin plugin(
      [] { return Result<std::vector<NetInterface>>(Error("getifaddrs: denied")); });
  ASSERT_TRUE(plugin.InitPlugin(messenger).ok());
  CallOutcome out = CallMethod(messenger, kChannelName, "getMacAddress");
  ASSERT_TRUE(out.value.has_value());
  EXPECT_EQ(*out.value, CodecValue(""));
}

TEST_F(DefaultChannelTest, InstallWithEmptyPathIsAnErrorAndTheHostRuns) {
  CallOutcome out = Call("installEXE", CodecValue(""));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Message(), "path is empty");
  // Still here and still serving.
  EXPECT_EQ(Text("getMacAddress"), "00:1a:2b:3c:4d:5e");
}

// A launch that does not happen replies an error and leaves the host
// serving; only a started installer ends it.
TEST_F(DefaultChannelTest, InstallThatCannotLaunchRepliesAnErrorAndTheHostRuns) {
  struct Case {
    const char* name;
    std::string path;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"no such file", (dir_.path() / "missing-setup.exe").string(), MissingFileText()},
      {"a folder", dir_.path().string(), "not a file"},
  };
#if !defined(_WIN32)
  lumora::testing::ScopedEnv env;
  // The desktop's opener cannot be found, so handing a document to it fails.
  env.Set("PATH", dir_.path().string().c_str());
  cases.push_back(
      {"no opener for a document", dir_.Write("setup.txt", "x").string(), std::strerror(ENOENT)});
  // Marked executable, but no program the system can run.
  const fs::path garbage = dir_.Write("setup.bin", "not a program\n");
  ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
  cases.push_back({"a file the system cannot run", garbage.string(), std::strerror(ENOEXEC)});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallOutcome out = Call("installEXE", CodecValue(c.path));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Code(), "error");
    EXPECT_NE(out.error->Message().find(c.cause), std::string::npos) << out.error->Message();
    EXPECT_EQ(Text("getMacAddress"), "00:1a:2b:3c:4d:5e");
  }
}

// The process's only web view use: with no display (Linux) or no web view
// component (Windows), the views cannot start and both methods reply an
// error instead of hanging or ending the host.
TEST_F(DefaultChannelTest, WebViewsThatCannotStartReplyAnError) {
#if defined(_WIN32)
  const std::string cause = "no web view component";
#else
  const std::string cause = "display";
  lumora::testing::ScopedEnv env;
  env.Set("DISPLAY", nullptr);
  env.Set("WAYLAND_DISPLAY", nullptr);
#endif
  const CodecValue args(CodecMap{{CodecValue("title"), CodecValue("t")},
                                 {CodecValue("url"), CodecValue("http://127.0.0.1:9/")},
                                 {CodecValue("headers"), CodecValue("")}});
  for (const char* method : {"openWebview", "openQQLogin"}) {
    SCOPED_TRACE(method);
    CallOutcome out = Call(method, args);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Code(), "error");
    EXPECT_NE(out.error->Message().find(cause), std::string::npos) << out.error->Message();
  }
}

// The elevated launch asks the user's consent on Windows, which a test
// cannot give; the launch itself is Linux's here.
#if !defined(_WIN32)
// Waits until `path` exists.
bool WaitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DefaultChannelInstall, RunsTheProgramAndEndsTheHostWithStatusOne) {
  // Forked without re-running the test: the child must see this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const fs::path marker = dir.path() / "installer-ran";
  const fs::path installer =
      dir.Write("installer.sh", "#!/bin/sh\nsleep 0.2\necho ran > '" + marker.string() + "'\n");
  ASSERT_EQ(::chmod(installer.c_str(), 0755), 0);

  EXPECT_EXIT(
      {
        deskhost::testing::InMemoryMessenger messenger;
        DefaultChannelPlugin plugin;
        if (!plugin.InitPlugin(messenger).ok()) std::_Exit(3);
        CallMethod(messenger, kChannelName, "installEXE", CodecValue(installer.string()));
        std::_Exit(4);  // the host should have ended before a reply
      },
      ::testing::ExitedWithCode(kInstallerExitStatus), "");
  // The installer outlives the host and runs to its end.
  EXPECT_TRUE(WaitForFile(marker, 5s));
}

// A file that is no program goes to the desktop's opener; once the opener
// has been exec'd the launch counts as done and the host ends.
TEST(DefaultChannelInstall, HandsADocumentToTheOpenerAndEndsTheHost) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const fs::path marker = dir.path() / "opener-ran";
  // Written aside and renamed, so the marker appears whole.
  const fs::path opener =
      dir.Write("xdg-open", "#!/bin/sh\necho \"$1\" > '" + marker.string() + ".part' && mv '" +
                                marker.string() + ".part' '" + marker.string() + "'\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  const fs::path document = dir.Write("setup.msi.txt", "not a program");
  lumora::testing::ScopedEnv env;
  env.Set("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());

  EXPECT_EXIT(
      {
        deskhost::testing::InMemoryMessenger messenger;
        DefaultChannelPlugin plugin;
        if (!plugin.InitPlugin(messenger).ok()) std::_Exit(3);
        CallMethod(messenger, kChannelName, "installEXE", CodecValue(document.string()));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(kInstallerExitStatus), "");
  ASSERT_TRUE(WaitForFile(marker, 5s));
  std::ifstream in(marker);
  std::string handed;
  std::getline(in, handed);
  EXPECT_EQ(handed, document.string());
}
#endif

}  // namespace
}  // namespace lumora::plugins::default_channel
