// The desktop platform object: folders, files, the log file and its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "chatcore/platform/log.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/platform.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "testing/scoped_env.h"

namespace VeskIM {
namespace {

namespace fs = std::filesystem;

// Runs the desktop platform object against real files in a temporary folder and checks folders,
// file contents and the exact console text. The fixture points APPDATA at that folder and installs
// its own object as the process-wide one, so lines sent through Log reach the same log file as
// direct writeLog calls. Most fixture tests call init first, because it sets the root folder and
// opens the log. Expected paths are built with the system's own separator, which lets the same
// tests run on Windows and POSIX.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using lumora::testing::ScopedEnv;
using VeskCloud::testing::TempFolder;

// The separator the platform object builds its folders with.
constexpr char kSep = VeskCloud::os::kPathSeparator;
// A string rather than a char, so that a literal can be joined to it: "a" + kSep would be pointer
// arithmetic.
const std::string kSepText(1, kSep);

// `path` with this system's separator replaced by the other one.
std::string OtherSeparators(std::string path) {
  std::replace(path.begin(), path.end(), kSep, kSep == '/' ? '\\' : '/');
  return path;
}

// Member order matters. The folder strings are built from tmp, so tmp comes first; platform comes
// last, so it is destroyed first and closes its log file while tmp still exists.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.valid());
    // APPDATA is the first variable both data root functions look at, so it decides the root
    // whatever else the machine has set.
    env.Set("APPDATA", dataRoot.c_str());
    savedThreshold = LogThreshold();
    // Lets debug lines through as well; the previous threshold is put back in TearDown.
    SetLogThreshold(kLogDebug);
    SetPlatformForTesting(&platform);
  }
  void TearDown() override {
    // Has to happen before the platform member is destroyed, or GetPlatform would return a dead
    // object.
    SetPlatformForTesting(nullptr);
    SetLogThreshold(savedThreshold);
  }

  TempFolder tmp{"platform_test"};
  ScopedEnv env;
  const std::string dataRoot = tmp.path();
  const std::string root = dataRoot + kSep + "VeskCloud" + kSep;
  int savedThreshold = 0;
  SystemPlatform platform;
};

TEST(PlatformDataRoot, FirstNonEmptyVariableWins) {
  ScopedEnv env;
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* expected;
  };
  // Empty strings and null pointers both have to fall through to the next variable. HOME is the
  // only one that gets a suffix, and the last row reaches the fixed fallback.
  const Case cases[] = {
      {"/a", "/x", "/h", "/t", "/a"},
      {"", "/x", "/h", "/t", "/x"},
      {nullptr, nullptr, "/h", "/t", "/h/.local/share"},
      {"", "", "", "/t", "/t"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    env.Set("APPDATA", c.appdata);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(DataRoot(), c.expected);
  }
}

// WindowsDataRoot only reads environment variables, so its order can be checked on any system.
TEST(PlatformDataRoot, WindowsOrderIsAppDataHomePathUserProfileTempTmp) {
  ScopedEnv env;
  struct Case {
    const char* appdata;
    const char* homepath;
    const char* userprofile;
    const char* temp;
    const char* tmp;
    const char* expected;
  };
  // Each row drops one more leading variable. The last row has nothing usable and expects an empty
  // string, as this function has no fixed fallback like DataRoot's "/tmp".
  const Case cases[] = {
      {"C:\\ad", "\\hp", "C:\\up", "C:\\te", "C:\\tm", "C:\\ad"},
      {"", "\\hp", "C:\\up", "C:\\te", "C:\\tm", "\\hp"},
      {nullptr, nullptr, "C:\\up", "C:\\te", "C:\\tm", "C:\\up"},
      {"", "", "", "C:\\te", "C:\\tm", "C:\\te"},
      {nullptr, nullptr, nullptr, nullptr, "C:\\tm", "C:\\tm"},
      {nullptr, "", nullptr, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    env.Set("APPDATA", c.appdata);
    env.Set("HOMEPATH", c.homepath);
    env.Set("USERPROFILE", c.userprofile);
    env.Set("TEMP", c.temp);
    env.Set("TMP", c.tmp);
    EXPECT_EQ(WindowsDataRoot(), c.expected);
  }
}

TEST_F(PlatformTest, InitCreatesRootAndEmptyLogFile) {
  platform.init("appkey");
  EXPECT_EQ(platform.getRootFolder(), root);
  EXPECT_EQ(platform.getDataFolder(), root);
  EXPECT_TRUE(fs::is_directory(root));
  const std::string log = platform.logFilePath();
  ASSERT_EQ(log.rfind(root + "qxlog", 0), 0u) << log;
  // The + 5 skips the letters of "qxlog", leaving only the time stamp to match.
  EXPECT_TRUE(
      std::regex_match(log.substr(root.size() + 5), std::regex(R"(\d\d-\d\d-\d\d-\d\d-\d\d)")))
      << log;
  // init itself writes nothing to the log when all goes well.
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(PlatformTest, InitFailureIsLogged) {
  // A plain file stands where the data root should be. CreateFolders accepts it as existing, then
  // fails to make "VeskCloud" below it.
  const std::string blocker = dataRoot + kSep + "file";
  std::ofstream(blocker) << "x";
  env.Set("APPDATA", blocker.c_str());
  ::testing::internal::CaptureStdout();
  platform.init("appkey");
  const std::string out = ::testing::internal::GetCapturedStdout();
#ifdef _WIN32
  // The C library reports a folder under a file as a missing path.
  const std::string reason = "No such file or directory";
#else
  const std::string reason = "Not a directory";
#endif
  // The reported component ends before the separator that closes the root, so no separator follows
  // "VeskCloud".
  EXPECT_NE(out.find("create directory error," + blocker + kSep + "VeskCloud," + reason + "\n"),
            std::string::npos)
      << out;
  // This line shows up even without an open log file, because writeLog prints to the console
  // first.
  EXPECT_NE(out.find("tag:platform_windows,msg:failed to create path\n"), std::string::npos) << out;
}

TEST_F(PlatformTest, UserFolderAndMedia) {
  platform.init("key");
  ::testing::internal::CaptureStdout();
  // With no user set, the path ends in the separator and one warning is printed, which the next
  // check compares in full.
  EXPECT_EQ(platform.getUserFolder(), root + "key" + kSep);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "tag:Windows,msg:appKey or userId is empty\n");

  platform.setCurrentUser("u42");
  EXPECT_EQ(platform.getUserFolder(), root + "key" + kSep + "u42");
  EXPECT_TRUE(fs::is_directory(root + "key" + kSep + "u42" + kSep + "media"));
}

TEST_F(PlatformTest, WriteLogConsoleAndFileLines) {
  platform.init("key");
  ::testing::internal::CaptureStdout();
  // One line goes straight to writeLog and one through Log, to show that both end in the same
  // format.
  platform.writeLog(kLogError, "protocol", "P-reason-C;;;x;;;y");
  Log(kLogDebug, "QXIMLog", "debug level is %d", 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "tag:protocol,msg:P-reason-C;;;x;;;y\ntag:QXIMLog,msg:debug level is 0\n");
  const std::string file = ReadText(platform.logFilePath());
  const std::regex line(R"(\d\d-\d\d-\d\d-\d\d-\d\d:protocol,P-reason-C;;;x;;;y\n)"
                        R"(\d\d-\d\d-\d\d-\d\d-\d\d:QXIMLog,debug level is 0\n)");
  // regex_match has to cover the whole file, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(file, line)) << file;
}

TEST_F(PlatformTest, LogFileStopsAboveFiveMiB) {
  platform.init("key");
  const std::string path = platform.logFilePath();
  struct Case {
    std::uintmax_t size;
    bool written;
  };
  // The two sizes sit on either side of the comparison: 5242880 bytes still takes a line, 5242881
  // does not.
  for (const Case& c : {Case{kMaxLogFileSize, true}, Case{kMaxLogFileSize + 1, false}}) {
    std::error_code ec;
    // Resizes the file while the platform has it open, so the cap is reached without writing 5 MiB
    // of lines.
    fs::resize_file(path, c.size, ec);
    ASSERT_FALSE(ec) << ec.message();
    ::testing::internal::CaptureStdout();
    platform.writeLog(kLogError, "t", "line");
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.written) {
      EXPECT_EQ(out, "tag:t,msg:line\n");
      EXPECT_GT(fs::file_size(path), c.size);
    } else {
      EXPECT_EQ(out, "tag:t,msg:line\nlog size:" + std::to_string(c.size) + " >= 5 M\n");
      // The console line still appears for a refused write, but the file must not grow.
      EXPECT_EQ(fs::file_size(path), c.size);
    }
  }
}

TEST_F(PlatformTest, LogFileGrowthIsCappedUnderLoad) {
  platform.init("key");
  const std::string text(4000, 'x');
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1400; ++i) platform.writeLog(kLogError, "t", text.c_str());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto size = fs::file_size(platform.logFilePath());
  EXPECT_GT(size, static_cast<std::uintmax_t>(kMaxLogFileSize));
  // The 4100 leaves room for the single line that may cross the cap.
  EXPECT_LE(size, static_cast<std::uintmax_t>(kMaxLogFileSize) + 4100);
  EXPECT_NE(out.find(" >= 5 M\n"), std::string::npos);
}

TEST_F(PlatformTest, ConcurrentLoggingKeepsWholeLines) {
  platform.init("key");
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log(kLogError, "tag", "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  const std::string file = ReadText(platform.logFilePath());
  // 4 threads with 200 lines each. The count finds lost lines, and the pattern below finds lines
  // that were mixed together.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 800);
  const std::regex line(R"(\d\d-\d\d-\d\d-\d\d-\d\d:tag,thread \d line \d+)");
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(PlatformTest, ReadFile) {
  const std::string path = dataRoot + kSep + "bytes.bin";
  // The length is given because the content starts with a zero byte, at which a plain literal
  // would end.
  const std::string content("\x00\x01\xFE\xFF", 4);
  std::ofstream(path, std::ios::binary) << content;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(platform.readFile(path, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), content);

  // On POSIX this path holds backslashes only, so the read succeeds only if readFile converts it
  // before opening.
  ASSERT_TRUE(platform.readFile(OtherSeparators(path), out));
  EXPECT_EQ(out.size(), 4u);

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(platform.readFile(dataRoot + kSep + "missing", out));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Platform_Windows,file open failed:" + dataRoot + kSep + "missing\n");
  // The vector still held 4 bytes from the read before, so this shows that a failed open empties
  // it.
  EXPECT_TRUE(out.empty());
}

TEST_F(PlatformTest, CreateFolders) {
  const std::string nested = dataRoot + kSep + "a" + kSep + "b" + kSep + "c";
  EXPECT_TRUE(CreateFolders(nested, kSep));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(CreateFolders(nested, kSep));  // existing is fine

  std::string tooLong = dataRoot;
  while (tooLong.size() <= kMaxCreatablePath) tooLong += kSepText + std::string(60, 'z');
  // Each round above adds 61 characters until the path passes 512, and the length check then
  // refuses it before any component is made.
  EXPECT_FALSE(CreateFolders(tooLong, kSep));
  EXPECT_FALSE(fs::exists(tooLong));
}

// Reports through pointers to the test's own variables, since the event is already gone when they
// are checked. Counting in the destructor would also show a second free.
class CountingEvent : public MainLoopRunnable {
 public:
  CountingEvent(std::thread::id* ranOn, int* freed) : ranOn_(ranOn), freed_(freed) {}
  ~CountingEvent() override { ++*freed_; }
  void run() override { *ranOn_ = std::this_thread::get_id(); }

 private:
  std::thread::id* ranOn_;
  int* freed_;
};

TEST_F(PlatformTest, QuietSlots) {
  std::string a = "a", b = "b", c = "c", d = "d", e = "e";
  EXPECT_FALSE(platform.getDeviceInfo(a, b, c, d, e));
  // The five strings must come back untouched from the call that returned false.
  EXPECT_EQ(a + b + c + d + e, "abcde");
  platform.storeValue("qxDeviceToken", "v");
  EXPECT_EQ(platform.readStoredValue("qxDeviceToken"), "");
  EXPECT_TRUE(platform.imageThumbnail("x").empty());
  EXPECT_TRUE(platform.videoThumbnail("x").empty());
  EXPECT_TRUE(platform.mediaThumbnail("x").empty());
  EXPECT_EQ(platform.nativePath("a\\b/c"), "a" + kSepText + "b" + kSepText + "c");
  EXPECT_FALSE(platform.getClientName().empty());

  std::thread::id ranOn;
  int freed = 0;
  platform.runEvent(std::make_unique<CountingEvent>(&ranOn, &freed));
  // A default thread id matches no running thread, so equality proves that run was called, and on
  // the calling thread.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(freed, 1);  // the slot owns the event: run, then freed
}

}  // namespace
}  // namespace VeskIM
