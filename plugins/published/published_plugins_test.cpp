/*
 * Drives the plugins as the application would: a call is encoded with the standard method codec,
 * delivered through an in-memory messenger, and its reply decoded. The PublishedPlugins fixture
 * points APPDATA at a folder of its own, so stores and databases work on real files there. A
 * restart, or a second host, is played by another plugin instance on the same folder. Fakes take
 * the place of the desktop's URL handler and file chooser and record what reaches them. The
 * Database fixture adds a started database plugin and helpers for SQL calls, and one test uses
 * PreferencesStore directly from two threads.
 */
#include "plugins/published/published_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/testing/console_capture.h"
#include "base/testing/unique_name.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"
#include "plugins/published/vendor_app_folder.h"
#include "testing/scoped_env.h"

namespace lumora::plugins::published {
namespace {

namespace fs = std::filesystem;
using deskhost::Result;
using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::plugin::FlutterError;
using deskhost::plugin::MethodCall;
using deskhost::plugin::StandardMethodCodec;
using deskhost::testing::InMemoryMessenger;

using lumora::testing::ScopedEnv;

// Lets a test write arguments and expected replies as a brace list. A key given twice keeps its
// last value.
CodecValue Map(std::initializer_list<std::pair<const char*, CodecValue>> entries) {
  CodecMap m;
  for (auto& [k, v] : entries) m[CodecValue(k)] = v;
  return CodecValue(std::move(m));
}

// Reads in binary mode so that comparisons are byte for byte. A missing file gives an empty
// string, which then fails a comparison with real content instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UrlOpenerFake : public UrlOpener {
 public:
  // Agrees to everything, so a false answer from canLaunch must come from the plugin's own checks.
  bool CanOpen(const std::string&) override { return true; }
  deskhost::Status Open(const std::string& url) override {
    // Handlers may run on other threads, so the record is guarded. The tests read `opened` without
    // the lock, after the replies have arrived.
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return deskhost::Ok();
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

// Returns whatever `answer` holds at the time of the call: a path, an empty optional for a
// cancelled dialog, or an error. The titles show how often the chooser was reached.
class FileChooserFake : public FileChooser {
 public:
  Result<std::optional<std::string>> ChooseImage(const std::string& title) override {
    titles.push_back(title);
    return answer;
  }
  // Until a test sets something else, the user appears to have cancelled.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  std::vector<std::string> titles;
};

TEST(DataFolder, VendorAndApplicationUnderTheUserDataFolder) {
  ScopedEnv env;
  env.Set("APPDATA", "/data");
  // Compared as paths, not as text, because the separator differs between platforms.
  EXPECT_EQ(fs::path(VendorAppFolder("ovra", "lumora")), fs::path("/data") / "ovra" / "lumora");
#if !defined(_WIN32)  // the other variables are Linux's
  // An empty APPDATA must count as not set, so that the next variable decides.
  env.Set("APPDATA", "");
  env.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(VendorAppFolder("com.zeph.lumora", "lumora"), "/xdg/com.zeph.lumora/lumora");
#endif
}

// The test plays the application on an in-memory messenger.
class PublishedPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is unique to the process, so test processes running side by side do not share a
    // folder.
    root_ =
        fs::temp_directory_path() / deskhost::testing::ProcessUniqueName("published_plugins_test_");
    // Clears what an earlier run may have left under the same name, so that each test starts from
    // an empty folder.
    fs::remove_all(root_);
    fs::create_directories(root_);
    env_.Set("APPDATA", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh messenger with `plugin` initialised on it, as one run of the host.
  std::unique_ptr<InMemoryMessenger> Start(ChannelPlugin& plugin) {
    auto m = std::make_unique<InMemoryMessenger>();
    deskhost::Status s = plugin.InitPlugin(*m);
    // The error is read only when there is one. A failed start is recorded and the messenger is
    // still returned, so the test runs on.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    return m;
  }

  // One call as the application makes it; the decoded reply.
  static Result<CodecValue> Call(InMemoryMessenger& m, const std::string& channel,
                                 const std::string& method, CodecValue args = {}) {
    // Arguments and replies pass through the real codec, so the tests also cover what happens to a
    // value's type on the way, such as 32-bit integers arriving as such.
    const auto& codec = *StandardMethodCodec::Shared();
    auto bytes = codec.EncodeMethodCall(MethodCall(method, std::move(args)));
    EXPECT_TRUE(bytes.ok());
    auto delivery = m.Deliver(channel, *bytes);
    EXPECT_TRUE(delivery.had_handler) << channel;
    // The handler may answer from a task of its own, so the reply has to be awaited before its
    // bytes are read.
    EXPECT_TRUE(delivery.reply->Wait());
    auto reply = delivery.reply->bytes();
    // This error carries no FlutterError, so ErrorOf shows it as "?" and it cannot pass for a
    // plugin's refusal.
    if (!reply) return deskhost::Error("no reply");
    return codec.DecodeEnvelope(*reply);
  }
  // The code and message of an error reply ("" when the call succeeded).
  static std::pair<std::string, std::string> ErrorOf(const Result<CodecValue>& r) {
    // Returns an empty pair for success and "?" for an error that is not an error envelope. A test
    // that expects a certain code therefore fails in both cases.
    if (r.ok()) return {"", ""};
    const FlutterError* e = r.error().As<FlutterError>();
    if (e == nullptr) return {"?", r.error().Text()};
    return {e->Code(), e->Message()};
  }

  // Plays the user's data folder; the stores and databases of a test lie below it.
  fs::path root_;
  ScopedEnv env_;
  // Collects console lines, so a test can count the reports about files moved aside.
  deskhost::testing::ConsoleCapture console_;
};

TEST_F(PublishedPlugins, EachRegistersItsPublishedChannel) {
  // Declared before the plugins and therefore destroyed after them, since their channels are made
  // on it.
  InMemoryMessenger m;
  std::vector<std::shared_ptr<ChannelPlugin>> plugins = {
      std::make_shared<DatabasePlugin>("ovra", "lumora"),
      std::make_shared<PreferencesPlugin>("ovra", "lumora"),
      std::make_shared<PackageInfoPlugin>(),
      std::make_shared<PathProviderPlugin>("ovra", "lumora"),
      std::make_shared<UrlLauncherPlugin>(std::make_shared<UrlOpenerFake>()),
      std::make_shared<ImagePickerPlugin>(std::make_shared<FileChooserFake>()),
  };
  for (auto& p : plugins) ASSERT_TRUE(p->InitPlugin(m).ok()) << p->TypeName();
  // The names are spelled out instead of taken from the header's constants, so that a changed
  // constant fails here. The application looks the channels up by exactly these texts.
  for (const char* channel : {"com.tekartik.sqflite", "plugins.flutter.io/shared_preferences",
                              "plugins.flutter.io/package_info", "plugins.flutter.io/path_provider",
                              "plugins.flutter.io/url_launcher", "plugins.flutter.io/image_picker"})
    EXPECT_TRUE(m.HasHandler(channel)) << channel;
}

// ---- preferences ------------------------------------------------------------

TEST_F(PublishedPlugins, PreferencesOpensItsStoreFolderWhileInitialising) {
  PreferencesPlugin first("ovra", "lumora");
  PreferencesPlugin second("com.zeph.lumora", "lumora");
  auto m1 = Start(first);
  auto m2 = Start(second);
  // No call has been made yet, so the folders can only come from InitPlugin. The two vendors get
  // separate stores although the application name is the same.
  EXPECT_TRUE(fs::is_directory(root_ / "ovra" / "lumora"));
  EXPECT_TRUE(fs::is_directory(root_ / "com.zeph.lumora" / "lumora"));
  // The database plugin leaves the disk alone until a database is opened.
  DatabasePlugin db("elsewhere", "lumora");
  auto m3 = Start(db);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(PublishedPlugins, PreferencesInitFailsWhenTheDataFolderIsAFile) {
  // With a plain file where the data folder should be, the folders below it cannot be created.
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  env_.Set("APPDATA", file.string());
  InMemoryMessenger m;
  PreferencesPlugin p("ovra", "lumora");
  deskhost::Status s = p.InitPlugin(m);
  ASSERT_FALSE(s.ok());
  // A search that may match only at position 0 is a prefix test. The rest of the message holds the
  // path and the system's own wording, which differ between machines.
  EXPECT_EQ(s.error().Text().rfind("failed to open the preferences store: mkdir ", 0), 0u)
      << s.error().Text();
}

TEST_F(PublishedPlugins, PreferencesOfEveryKindSurviveARestart) {
  // An empty item, a non-ASCII letter, a quote and a line break: the latter two must be escaped in
  // JSON and come back unescaped.
  const CodecValue list =
      CodecValue(CodecList{CodecValue("a"), CodecValue(""), CodecValue("ü\"\n")});
  struct Case {
    const char* method;
    const char* key;
    // What goes in and what comes back can differ in type, so both are given.
    CodecValue sent, kept;
  };
  // The 32-bit -7 comes back as a 64-bit -7, because the store keeps one integer width. 2.0 must
  // stay a double and not return as the integer 2, and 1 << 40 does not fit in 32 bits.
  const Case cases[] = {
      {"setBool", "flutter.on", CodecValue(true), CodecValue(true)},
      {"setBool", "flutter.off", CodecValue(false), CodecValue(false)},
      {"setInt", "flutter.small", CodecValue(int32_t{-7}), CodecValue(int64_t{-7})},
      {"setInt", "flutter.big", CodecValue(int64_t{1} << 40), CodecValue(int64_t{1} << 40)},
      {"setDouble", "flutter.whole", CodecValue(2.0), CodecValue(2.0)},
      {"setDouble", "flutter.pi", CodecValue(3.14159), CodecValue(3.14159)},
      {"setString", "flutter.name", CodecValue("Ann \"quoted\" ☺"), CodecValue("Ann \"quoted\" ☺")},
      {"setString", "flutter.empty", CodecValue(""), CodecValue("")},
      {"setStringList", "flutter.list", list, list},
  };
  CodecMap expected;
  {
    // The inner block ends the first plugin and its messenger before the second one starts, so the
    // values can reach the second only through the file.
    PreferencesPlugin p("com.zeph.lumora", "lumora");
    auto m = Start(p);
    for (const Case& c : cases) {
      auto r = Call(*m, kPreferencesChannel, c.method, Map({{"key", c.key}, {"value", c.sent}}));
      ASSERT_TRUE(r.ok()) << c.key;
      EXPECT_EQ(*r, CodecValue(true)) << c.key;
      expected[CodecValue(c.key)] = c.kept;
    }
    // A key outside the package's prefix is stored but not listed.
    ASSERT_TRUE(Call(*m, kPreferencesChannel, "setString",
                     Map({{"key", "other.x"}, {"value", CodecValue("y")}}))
                    .ok());
  }
  PreferencesPlugin again("com.zeph.lumora", "lumora");
  auto m = Start(again);
  auto all = Call(*m, kPreferencesChannel, "getAll");
  ASSERT_TRUE(all.ok());
  // Comparing the whole map also shows that the key outside the prefix is left out.
  EXPECT_EQ(*all, CodecValue(expected));
  // The temporary file must be gone after the rename.
  EXPECT_FALSE(fs::exists(root_ / "com.zeph.lumora" / "lumora" / "shared_preferences.json.tmp"));
  // Nothing went to the other vendor's store.
  EXPECT_FALSE(fs::exists(root_ / "ovra"));
}

TEST_F(PublishedPlugins, PreferencesRemoveAndClearTouchOnlyWhatTheyName) {
  PreferencesPlugin p("ovra", "lumora");
  auto m = Start(p);
  // The third key lies outside the package's prefix and serves as the one that must survive.
  for (const char* key : {"flutter.a", "flutter.b", "other.c"})
    ASSERT_TRUE(
        Call(*m, kPreferencesChannel, "setInt", Map({{"key", key}, {"value", int32_t{1}}})).ok());
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "remove", Map({{"key", "flutter.a"}})),
            CodecValue(true));
  // A key that was not there is still answered with true.
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "remove", Map({{"key", "flutter.none"}})),
            CodecValue(true));
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), Map({{"flutter.b", CodecValue(int64_t{1})}}));
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "clear"), CodecValue(true));
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), CodecValue(CodecMap{}));
  // Clear took only keys starting with "flutter.", so "other.c" is still stored; naming its prefix
  // makes it visible.
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAllWithParameters", Map({{"prefix", "other."}})),
            Map({{"other.c", CodecValue(int64_t{1})}}));
}

TEST_F(PublishedPlugins, PreferencesRefuseAValueOfTheWrongKind) {
  PreferencesPlugin p("ovra", "lumora");
  auto m = Start(p);
  struct Case {
    const char* method;
    CodecValue value;
  };
  // Nothing is converted: the text "true" is no bool, 1.5 no integer, and null no double. The list
  // of integers passes the handler's check for a list and is refused by the store because of its
  // item.
  const Case cases[] = {
      {"setBool", CodecValue("true")},
      {"setInt", CodecValue(1.5)},
      {"setString", CodecValue(int32_t{3})},
      {"setStringList", CodecValue(CodecList{CodecValue(int32_t{1})})},
      {"setDouble", CodecValue()},
  };
  for (const Case& c : cases) {
    auto r =
        Call(*m, kPreferencesChannel, c.method, Map({{"key", "flutter.k"}, {"value", c.value}}));
    EXPECT_FALSE(r.ok()) << c.method;
  }
  // None of the refused calls may leave the key behind.
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), CodecValue(CodecMap{}));
}

TEST_F(PublishedPlugins, CorruptPreferencesFileIsKeptAsideAndAFreshStoreServed) {
  const fs::path folder = root_ / "com.zeph.lumora" / "lumora";
  // The folder is made here because the bad file has to be in place before the plugin starts.
  fs::create_directories(folder);
  // Text that is not UTF-8 could never be written back: taken in, it would
  // make every later change fail. Nesting a million deep must not exhaust
  // the stack.
  const std::string corrupt[] = {
      "{\"flutter.a\": tru",
      "[1,2]",
      "{\"flutter.a\": {\"nested\": 1}}",
      "{\"flutter.a\": \"\xff\xfe\"}",
      "{\"flutter.\xc3\": 1}",
      // Escapes that decode to half a surrogate pair.
      "{\"flutter.u\": \"\\u00e9\\udddd0\"}",
      "{\"flutter.\\ud800\": 1}",
      "{\"flutter.l\": [\"ok\", \"\\udc00\"]}",
      "{\"flutter.a\": " + std::string(1'000'000, '['),
  };
  // Each round plants one bad text, starts a host on it, expects an empty store, and then checks
  // that the store accepts a change.
  for (const std::string& text : corrupt) {
    SCOPED_TRACE(text);
    std::ofstream(folder / "shared_preferences.json", std::ios::trunc) << text;
    PreferencesPlugin p("com.zeph.lumora", "lumora");
    auto m = Start(p);
    EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), CodecValue(CodecMap{}));
    ASSERT_TRUE(
        Call(*m, kPreferencesChannel, "setBool", Map({{"key", "flutter.x"}, {"value", true}}))
            .ok());
    // Removes the good file written just above, so the next round begins with nothing but its own
    // bad text.
    fs::remove(folder / "shared_preferences.json");
  }
  // Each bad file is kept, byte for byte, under a name of its own.
  EXPECT_EQ(ReadFile(folder / "shared_preferences.json.corrupt"), corrupt[0]);
  // The first copy takes the plain name; later ones find it taken and get a number. The nine texts
  // therefore end up under ".corrupt" and ".corrupt.1" to ".corrupt.8", in the order they were
  // planted.
  for (size_t i = 1; i < std::size(corrupt); ++i)
    EXPECT_EQ(ReadFile(folder / ("shared_preferences.json.corrupt." + std::to_string(i))),
              corrupt[i]);
  int reported = 0;
  for (const auto& line : console_.lines())
    if (line.find("shared_preferences.json is unreadable") != std::string::npos) ++reported;
  // One report per bad file: a missing report would hide lost settings from the user, and a second
  // one would point to a file handled twice.
  EXPECT_EQ(reported, static_cast<int>(std::size(corrupt)));
}

// One non-finite double must not cost the other keys: every value reads
// back as written after a restart, and no file is moved aside as corrupt.
TEST_F(PublishedPlugins, PreferencesNonFiniteDoublesReadBackWithEveryOtherKey) {
  // JSON has no number for infinity or NaN, so these values need a form of their own in the file,
  // one that still reads back as a double.
  const double inf = std::numeric_limits<double>::infinity();
  {
    PreferencesPlugin p("ovra", "lumora");
    auto m = Start(p);
    ASSERT_TRUE(Call(*m, kPreferencesChannel, "setString",
                     Map({{"key", "flutter.name"}, {"value", CodecValue("Ann")}}))
                    .ok());
    // Each of these writes rewrites the whole file, including the name and the doubles stored
    // before it.
    for (auto [key, value] : {std::pair{"flutter.nan", std::numeric_limits<double>::quiet_NaN()},
                              std::pair{"flutter.inf", inf}, std::pair{"flutter.ninf", -inf}}) {
      auto r = Call(*m, kPreferencesChannel, "setDouble",
                    Map({{"key", key}, {"value", CodecValue(value)}}));
      ASSERT_TRUE(r.ok()) << key << ": " << ErrorOf(r).second;
    }
  }
  PreferencesPlugin again("ovra", "lumora");
  auto m = Start(again);
  auto all = Call(*m, kPreferencesChannel, "getAll");
  ASSERT_TRUE(all.ok());
  const CodecValue* name = all->Find("flutter.name");
  const CodecValue* nan = all->Find("flutter.nan");
  const CodecValue* pos = all->Find("flutter.inf");
  const CodecValue* neg = all->Find("flutter.ninf");
  // Find gives null for an absent key, so all four pointers are checked before they are used.
  ASSERT_TRUE(name && nan && pos && neg) << "keys lost after a restart";
  EXPECT_EQ(*name, CodecValue("Ann"));
  ASSERT_TRUE(nan->Is<double>() && pos->Is<double>() && neg->Is<double>());
  // NaN is unequal to itself, so it needs isnan. For the same reason the values are checked one by
  // one instead of comparing whole maps.
  EXPECT_TRUE(std::isnan(nan->Get<double>()));
  EXPECT_EQ(pos->Get<double>(), inf);
  EXPECT_EQ(neg->Get<double>(), -inf);
  EXPECT_FALSE(fs::exists(root_ / "ovra" / "lumora" / "shared_preferences.json.corrupt"));
}

// Numbers another writer put in the file keep their exact value, through
// the read and through every rewrite another key's change makes.
TEST_F(PublishedPlugins, PreferencesFileNumbersKeepTheirExactValueAcrossRewrites) {
  // Chosen where rounding or range goes wrong easily. The first lies below the 64-bit minimum of
  // -9223372036854775808, so it can only be a double. The last is just above 2^53 + 1, the
  // midpoint between the doubles ...992 and ...994, so its tiny fraction decides that it rounds up
  // to 9007199254740994.
  const char* numbers[] = {"-9223372236545877816",           "0.1",
                           "2.2250738585072014e-308",        "1.7976931348623157e308",
                           "123456789012345678901234567890", "9007199254740993.0000000001"};
  const fs::path folder = root_ / "ovra" / "lumora";
  fs::create_directories(folder);
  std::string text = "{";
  // Gives `{"flutter.n0":-9223372236545877816,"flutter.n1":0.1` and so on, with a comma before all
  // entries but the first. The file is built by hand because the digits must be exactly these.
  for (size_t i = 0; i < std::size(numbers); ++i)
    text += (i ? ",\"flutter.n" : "\"flutter.n") + std::to_string(i) + "\":" + numbers[i];
  std::ofstream(folder / "shared_preferences.json", std::ios::binary) << text << "}";
  // Round 0 reads the digits written above; its setInt then rewrites the file, so round 1 reads
  // the store's own rendering of the same numbers.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PreferencesPlugin p("ovra", "lumora");
    auto m = Start(p);
    auto all = Call(*m, kPreferencesChannel, "getAll");
    ASSERT_TRUE(all.ok());
    for (size_t i = 0; i < std::size(numbers); ++i) {
      const CodecValue* v = all->Find("flutter.n" + std::to_string(i));
      ASSERT_TRUE(v && v->Is<double>()) << numbers[i];
      // Exact equality is intended: strtod on the same text sets the expected double, and a
      // difference in the last bit is a failure.
      EXPECT_EQ(v->Get<double>(), std::strtod(numbers[i], nullptr)) << numbers[i];
    }
    // Changing an unrelated key forces the store to write the numbers out again.
    ASSERT_TRUE(Call(*m, kPreferencesChannel, "setInt",
                     Map({{"key", "flutter.round"}, {"value", int64_t{round}}}))
                    .ok());
  }
}

// What the folder holds besides the store and its lock (temporary files
// left behind, corrupt copies).
std::vector<std::string> StrayFiles(const fs::path& folder) {
  // Directory order is unspecified. The callers only compare the result with an empty list, so it
  // is not sorted.
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != PreferencesStore::kFileName && name != PreferencesStore::kLockName)
      stray.push_back(name);
  }
  return stray;
}

// A write that fails, in the writer or on the disk, leaves the file byte
// for byte and the value the application reads as they were.
TEST_F(PublishedPlugins, PreferencesWriteThatFailsKeepsTheOldValue) {
  PreferencesPlugin p("ovra", "lumora");
  auto m = Start(p);
  ASSERT_TRUE(Call(*m, kPreferencesChannel, "setString",
                   Map({{"key", "flutter.k"}, {"value", CodecValue("old")}}))
                  .ok());
  const fs::path file = root_ / "ovra" / "lumora" / PreferencesStore::kFileName;
  // Taken once, after the good write; each failure below is measured against these bytes.
  const std::string before = ReadFile(file);
  const CodecValue old_values = Map({{"flutter.k", CodecValue("old")}});

  struct Case {
    const char* name;
    const char* method;
    const char* key;
    CodecValue value;
  };
  // 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte character whose second byte is missing
  // here. The bad byte sits in a plain text, in a list item and in a key, since each could be
  // checked separately.
  const Case cases[] = {
      {"text that is not UTF-8", "setString", "flutter.k", CodecValue("bad \xff\xfe")},
      {"a list item that is not UTF-8", "setStringList", "flutter.k",
       CodecValue(CodecList{CodecValue("ok"), CodecValue("\xc3")})},
      {"a key that is not UTF-8", "setBool", "flutter.\xff", CodecValue(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(*m, kPreferencesChannel, c.method, Map({{"key", c.key}, {"value", c.value}}));
    EXPECT_FALSE(r.ok());
    // Memory and disk are both checked: a value changed in memory before the write failed would
    // show here while the file still looked right.
    EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), old_values);
    EXPECT_EQ(ReadFile(file), before);
  }
#if !defined(_WIN32)
  {
    // The disk refuses: files of this process may not grow past the
    // current store, so the temporary file's write fails.
    SCOPED_TRACE("the disk refuses the write");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write itself fails and the store can report it.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without special rights. It leaves
    // four bytes beyond the present store, far fewer than the 256 letters sent next.
    small.rlim_cur = before.size() + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = Call(*m, kPreferencesChannel, "setString",
                  Map({{"key", "flutter.k"}, {"value", CodecValue(std::string(256, 'n'))}}));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal action are put back before the checks, so the later writes and the test's
    // own output run under normal conditions.
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), old_values);
    EXPECT_EQ(ReadFile(file), before);
  }
#endif
  // A failed write must also clean up its temporary file, and none of these failures counts as
  // corruption.
  EXPECT_EQ(StrayFiles(file.parent_path()), std::vector<std::string>{});
  // The store still works after the failures.
  ASSERT_TRUE(Call(*m, kPreferencesChannel, "setString",
                   Map({{"key", "flutter.k"}, {"value", CodecValue("new")}}))
                  .ok());
  // Another instance reads the new value from the file, which shows that the last write reached
  // the disk and not only memory.
  PreferencesPlugin again("ovra", "lumora");
  auto m2 = Start(again);
  EXPECT_EQ(*Call(*m2, kPreferencesChannel, "getAll"), Map({{"flutter.k", CodecValue("new")}}));
}

// Two hosts on one profile: each change re-reads the file, so neither
// drops the other's keys nor brings back a key the other removed.
TEST_F(PublishedPlugins, PreferencesOfTwoHostsOnOneProfileKeepEachOthersKeys) {
  // Both plugins run in this process, but each has a store with its own values in memory, so they
  // know of each other only through the file.
  PreferencesPlugin a("ovra", "lumora");
  PreferencesPlugin b("ovra", "lumora");
  auto ma = Start(a);
  auto mb = Start(b);
  // An ASSERT inside a lambda leaves only the lambda, so after a failure the test goes on and the
  // final comparison fails as well.
  auto set = [](InMemoryMessenger& m, const char* key) {
    auto r = Call(m, kPreferencesChannel, "setInt", Map({{"key", key}, {"value", int32_t{1}}}));
    ASSERT_TRUE(r.ok()) << key;
  };
  set(*ma, "flutter.a");
  set(*mb, "flutter.b");
  set(*ma, "flutter.c");
  // The first host still has "flutter.c" in memory when the second removes it. Writing "flutter.d"
  // from that memory would bring it back; re-reading the file first leaves a, b and d.
  ASSERT_TRUE(Call(*mb, kPreferencesChannel, "remove", Map({{"key", "flutter.c"}})).ok());
  set(*ma, "flutter.d");
  const CodecValue want = Map({{"flutter.a", CodecValue(int64_t{1})},
                               {"flutter.b", CodecValue(int64_t{1})},
                               {"flutter.d", CodecValue(int64_t{1})}});
  // The writer's own view follows the file too.
  EXPECT_EQ(*Call(*ma, kPreferencesChannel, "getAll"), want);
  // A third instance confirms that the file itself agrees with what the first host reports.
  PreferencesPlugin later("ovra", "lumora");
  auto m = Start(later);
  EXPECT_EQ(*Call(*m, kPreferencesChannel, "getAll"), want);
  EXPECT_EQ(StrayFiles(root_ / "ovra" / "lumora"), std::vector<std::string>{});
}

// Two stores writing at once, as two host processes would: the file lock
// serialises their read-change-write, so no key is lost.
TEST_F(PublishedPlugins, PreferencesConcurrentWritersOnOneFileLoseNothing) {
  const std::string folder = (root_ / "shared").string();
  // Two store objects have two separate mutexes, so only the file lock stands between their
  // writes.
  PreferencesStore first(folder), second(folder);
  ASSERT_TRUE(first.Open().ok());
  ASSERT_TRUE(second.Open().ok());
  constexpr int kKeysEach = 40;
  // The key sets do not overlap: one thread writes "flutter.one.0" to "flutter.one.39", the other
  // the same numbers under "flutter.two.".
  auto writer = [](PreferencesStore& store, const std::string& prefix) {
    for (int i = 0; i < kKeysEach; ++i) {
      deskhost::Status s = store.Set(prefix + std::to_string(i), CodecValue(int64_t{i}));
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    }
  };
  // std::ref is needed because std::thread copies its arguments and a store, which holds a mutex,
  // cannot be copied.
  std::thread t1(writer, std::ref(first), "flutter.one.");
  std::thread t2(writer, std::ref(second), "flutter.two.");
  t1.join();
  t2.join();
  // Opened after both threads have ended, so it sees the file alone and nothing of either writer's
  // memory.
  PreferencesStore reader(folder);
  ASSERT_TRUE(reader.Open().ok());
  // 80 keys in all. If one store wrote back values it had read before the other's change, that key
  // would be missing and the count lower.
  EXPECT_EQ(reader.GetAll("flutter.").Get<CodecMap>().size(), 2u * kKeysEach);
}

// ---- standard folders and package information -------------------------------

TEST_F(PublishedPlugins, StandardFoldersFollowTheVendorAndApplication) {
#if defined(_WIN32)
  // The user's own folders come from the shell there, not the environment.
  env_.Set("TMP", (root_ / "tmp").string());
  // Taken from the same functions the handlers call, so only the last part of the path is checked
  // independently here.
  const std::string documents = DocumentsFolder();
  const std::string downloads = DownloadsFolder();
  EXPECT_EQ(fs::path(documents).filename(), "Documents");
  EXPECT_EQ(fs::path(downloads).filename(), "Downloads");
#else
  env_.Set("TMPDIR", (root_ / "tmp").string());
  env_.Set("HOME", (root_ / "home").string());
  // With the two XDG variables out of the way, the answers fall back to folders under HOME,
  // whatever the machine running the test has set.
  env_.Set("XDG_DOCUMENTS_DIR", nullptr);
  env_.Set("XDG_DOWNLOAD_DIR", nullptr);
  const std::string documents = (root_ / "home" / "Documents").string();
  const std::string downloads = (root_ / "home" / "Downloads").string();
#endif
  PathProviderPlugin p("com.zeph.lumora", "lumora");
  auto m = Start(p);
  const std::string support = (root_ / "com.zeph.lumora" / "lumora").string();
  // Starting the plugin creates nothing; the folder appears once the application asks for it,
  // which the last line of the test confirms.
  EXPECT_FALSE(fs::exists(support));
  struct Case {
    const char* method;
    std::string folder;
  };
  const Case cases[] = {
      {"getApplicationSupportDirectory", support},
      {"getTemporaryDirectory", (root_ / "tmp").string()},
      {"getApplicationDocumentsDirectory", documents},
      {"getDownloadsDirectory", downloads},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*Call(*m, kPathProviderChannel, c.method), CodecValue(c.folder));
  EXPECT_TRUE(fs::is_directory(support));
}

TEST_F(PublishedPlugins, PackageInformationComesFromTheProjectVersion) {
  PackageInfoPlugin p;
  auto m = Start(p);
  auto r = Call(*m, kPackageInfoChannel, "getAll");
  ASSERT_TRUE(r.ok());
  // The expected version and build number come from the test's environment, so whatever runs the
  // test has to set both variables.
  EXPECT_EQ(*r, Map({{"appName", "lumora"},
                     {"packageName", "lumora"},
                     {"version", std::getenv("LUMORA_TEST_VERSION")},
                     {"buildNumber", std::getenv("LUMORA_TEST_BUILD_NUMBER")}}));
}

// ---- URL opener ---------------------------------------------------------------

TEST_F(PublishedPlugins, UrlOpenerHandsOnlyAllowedSchemesToTheDesktop) {
  auto opener = std::make_shared<UrlOpenerFake>();
  UrlLauncherPlugin p(opener);
  auto m = Start(p);
  struct Case {
    const char* url;
    bool allowed;
  };
  // Upper case is accepted because schemes are compared in lower case. The URL with a leading
  // space, the one without a scheme and the empty text fail for want of a valid scheme, the others
  // for a scheme not on the list.
  const Case cases[] = {
      {"https://example.org/a?b=c", true}, {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.ORG", true},       {"mailto:someone@example.org", true},
      {"file:///tmp/x.txt", true},         {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},      {"smb://server/share", false},
      {" https://example.org", false},     {"//example.org/no-scheme", false},
      {"data:text/html,<b>x</b>", false},  {"", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both methods are asked about each URL, so that what canLaunch promises and what launch does
    // cannot drift apart.
    EXPECT_EQ(*Call(*m, kUrlLauncherChannel, "canLaunch", Map({{"url", c.url}})),
              CodecValue(c.allowed));
    auto launched = Call(*m, kUrlLauncherChannel, "launch", Map({{"url", c.url}}));
    if (c.allowed) {
      EXPECT_EQ(ErrorOf(launched).first, "");
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(ErrorOf(launched).first, kUrlRefusedCode);
    }
  }
  EXPECT_EQ(opener->opened, expected);
}

// File URLs that would run something, or reach another machine, never
// reach the desktop's handler; plain documents still do.
TEST_F(PublishedPlugins, UrlOpenerRefusesFileUrlsOfProgramsLaunchersAndShares) {
  const fs::path dir = root_ / "files";
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "plain";
  // Has no telling extension; the execute permission set below is what marks it as a program.
  std::ofstream(dir / "tool") << "#!/bin/sh\necho ran\n";
  std::ofstream(dir / "start.desktop") << "[Desktop Entry]\nExec=xterm\n";
  // The capitals check that the extension is compared without regard to case.
  std::ofstream(dir / "setup.EXE") << "MZ";
#if !defined(_WIN32)
  fs::permissions(dir / "tool", fs::perms::owner_all | fs::perms::group_exec);
  // Innocent names that resolve to a program.
  fs::create_symlink(dir / "tool", dir / "alias.txt");
  fs::create_symlink(dir / "start.desktop", dir / "readme.txt");
#endif
  // A drive path ("C:/...") takes a slash before it in a URL.
  const std::string slash = dir.generic_string().rfind('/', 0) == 0 ? "" : "/";
  auto at = [&](const std::string& name) {
    return "file://" + slash + dir.generic_string() + "/" + name;
  };
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
    {at("notes.txt"), true},
    {at("missing-document.pdf"), true},
    {"file://localhost" + slash + dir.generic_string() + "/notes.txt", true},
    {at("start.desktop"), false},
    {at("setup.EXE"), false},
    {at("setup.exe.%20."), false},
    {at("setup%2Eexe"), false},
    {at("run.bat?x=1"), false},
    {at("shortcut.lnk#top"), false},
    {"file:///C:/Users/ann/Downloads/installer.msi", false},
    {"FILE:///C:/Windows/System32/cmd.exe", false},
    {"file://server/share/notes.txt", false},
    {"file:////server/share/notes.txt", false},
    {"file:///%2F%2Fserver/share/notes.txt", false},
    {"file:\\\\server\\share\\notes.txt", false},
    {"file:///%", false},
#if !defined(_WIN32)
    {at("tool"), false},
    {at("alias.txt"), false},
    {at("readme.txt"), false},
#endif
  };
  auto opener = std::make_shared<UrlOpenerFake>();
  UrlLauncherPlugin p(opener);
  auto m = Start(p);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(*Call(*m, kUrlLauncherChannel, "canLaunch", Map({{"url", c.url}})),
              CodecValue(c.allowed));
    auto launched = Call(*m, kUrlLauncherChannel, "launch", Map({{"url", c.url}}));
    EXPECT_EQ(ErrorOf(launched).first, c.allowed ? "" : kUrlRefusedCode);
    if (c.allowed) expected.push_back(c.url);
  }
  // The error code alone would not show whether the opener had been called before the refusal;
  // this list does.
  EXPECT_EQ(opener->opened, expected);
}

// ---- image picker -------------------------------------------------------------

TEST_F(PublishedPlugins, ImagePickerAnswersThePathOrNullOnCancel) {
  auto chooser = std::make_shared<FileChooserFake>();
  ImagePickerPlugin p(chooser);
  auto m = Start(p);
  // Can be changed between calls without a lock, because Call waits for each reply before it
  // returns.
  chooser->answer = std::optional<std::string>("/home/a/cat.png");
  EXPECT_EQ(*Call(*m, kImagePickerChannel, "pickImage", Map({{"source", int32_t{1}}})),
            CodecValue("/home/a/cat.png"));
  chooser->answer = std::optional<std::string>();
  EXPECT_EQ(*Call(*m, kImagePickerChannel, "pickImage", Map({{"source", int32_t{1}}})),
            CodecValue());
  // A chooser that cannot be shown must stay distinct from a cancelled one: the caller gets an
  // error with the chooser's own text, not null.
  chooser->answer = deskhost::Error("no display for the file chooser");
  EXPECT_EQ(ErrorOf(Call(*m, kImagePickerChannel, "pickImage", Map({{"source", int32_t{1}}}))),
            std::make_pair(std::string(kPickerFailedCode),
                           std::string("no display for the file chooser")));
  EXPECT_EQ(
      ErrorOf(Call(*m, kImagePickerChannel, "pickImage", Map({{"source", int32_t{0}}}))).first,
      kNoCameraCode);
  // Four calls were made but only three titles recorded: the camera request was turned away before
  // the chooser was shown.
  EXPECT_EQ(chooser->titles.size(), 3u);
}

// ---- SQLite -------------------------------------------------------------------

class Database : public PublishedPlugins {
 protected:
  void SetUp() override {
    // The base must run first: it sets APPDATA, and the plugin reads its folder while it is being
    // started.
    PublishedPlugins::SetUp();
    plugin_.emplace("ovra", "lumora");
    m_ = Start(*plugin_);
  }
  // The databases close before their files are removed: an open file
  // cannot be removed on Windows.
  void TearDown() override {
    m_.reset();
    plugin_.reset();
    PublishedPlugins::TearDown();
  }
  // Sends one call to the fixture's plugin; SQL and path failures come back as error results for
  // the test to inspect.
  Result<CodecValue> Db(const std::string& method, CodecValue args) {
    return Call(*m_, kDatabaseChannel, method, std::move(args));
  }
  int64_t Open(const std::string& path) {
    auto r = Db("openDatabase", Map({{"path", path}}));
    EXPECT_TRUE(r.ok()) << ErrorOf(r).second;
    // Stops before the missing reply is used. The test continues with -1, so its later checks fail
    // as well.
    if (!r.ok()) return -1;
    return r->Find("id")->Get<int64_t>();
  }
  Result<CodecValue> Sql(int64_t id, const std::string& method, const std::string& sql,
                         CodecList args = {}) {
    // The argument list is sent even when it is empty.
    return Db(method, Map({{"id", id}, {"sql", sql}, {"arguments", CodecValue(std::move(args))}}));
  }
  // The rows of a query, as a list of lists.
  CodecValue Rows(int64_t id, const std::string& sql) {
    auto r = Sql(id, "query", sql);
    EXPECT_TRUE(r.ok()) << ErrorOf(r).second;
    // After a failed query the answer is null, which differs from an empty list of rows.
    return r.ok() ? *r->Find("rows") : CodecValue();
  }

  // Optional, so that TearDown can destroy the plugin before the base class removes the folder; a
  // plain member would live until after that.
  std::optional<DatabasePlugin> plugin_;
  std::unique_ptr<InMemoryMessenger> m_;
};

// Serves for a row and for a list of rows alike: Row({Row({int64_t{1}, "x"})}) is a result of one
// row with two cells.
CodecValue Row(std::initializer_list<CodecValue> cells) { return CodecValue(CodecList(cells)); }

TEST_F(Database, CreateReadUpdateDeleteWithBoundArguments) {
  const int64_t id = Open("chat.db");
  // The relative name was placed in the vendor and application folder, which the open also
  // created.
  EXPECT_TRUE(fs::exists(root_ / "ovra" / "lumora" / "chat.db"));
  ASSERT_TRUE(
      Sql(id, "execute", "CREATE TABLE m (id INTEGER PRIMARY KEY, who TEXT, n REAL, b BLOB)").ok());
  // An insert answers the new row's id. The blob contains a zero byte, which would cut it short if
  // it were handled as text.
  EXPECT_EQ(*Sql(id, "insert", "INSERT INTO m (who, n, b) VALUES (?, ?, ?)",
                 {CodecValue("ann"), CodecValue(1.5), CodecValue(std::vector<uint8_t>{0, 255})}),
            CodecValue(int64_t{1}));
  EXPECT_EQ(*Sql(id, "insert", "INSERT INTO m (who, n, b) VALUES (?, ?, ?)",
                 {CodecValue("bob"), CodecValue(), CodecValue(true)}),
            CodecValue(int64_t{2}));
  // Id 1 is taken, so the row is skipped. The answer must be null and not 2, the id SQLite still
  // remembers from the insert before.
  EXPECT_EQ(*Sql(id, "insert", "INSERT OR IGNORE INTO m (id, who) VALUES (?, ?)",
                 {CodecValue(int32_t{1}), CodecValue("dup")}),
            CodecValue());  // nothing inserted
  auto q = Sql(id, "query", "SELECT id, who, n, b FROM m ORDER BY id");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q->Find("columns"), Row({"id", "who", "n", "b"}));
  // Null survives as null, while the bool bound for the second row returns as the integer 1, since
  // SQLite has no boolean type.
  EXPECT_EQ(*q->Find("rows"),
            Row({Row({int64_t{1}, "ann", 1.5, CodecValue(std::vector<uint8_t>{0, 255})}),
                 Row({int64_t{2}, "bob", CodecValue(), int64_t{1}})}));
  // An update answers the number of rows changed: ids 1 and 2 are both above 0, so 2.
  EXPECT_EQ(*Sql(id, "update", "UPDATE m SET who = ? WHERE id > ?",
                 {CodecValue("x"), CodecValue(int32_t{0})}),
            CodecValue(int64_t{2}));
  EXPECT_EQ(*Sql(id, "delete", "DELETE FROM m WHERE id = ?", {CodecValue(int32_t{2})}),
            CodecValue(int64_t{1}));
  EXPECT_EQ(Rows(id, "SELECT id, who FROM m"), Row({Row({int64_t{1}, "x"})}));
}

TEST_F(Database, TwoOpensOfOnePathShareOneConnection) {
  // A relative and an absolute spelling of the same file have to lead to the same id.
  const int64_t a = Open("shared.db");
  const int64_t b = Open((root_ / "ovra" / "lumora" / "shared.db").string());
  EXPECT_EQ(a, b);
  ASSERT_TRUE(Sql(a, "execute", "CREATE TEMP TABLE t (x)").ok());  // temp tables are per connection
  // Two opens need two closes. After the first one the connection stays up, which the temporary
  // table proves by still being there.
  ASSERT_TRUE(Db("closeDatabase", Map({{"id", a}})).ok());
  EXPECT_EQ(Rows(b, "SELECT count(*) FROM temp.t"), Row({Row({int64_t{0}})}));
  ASSERT_TRUE(Db("closeDatabase", Map({{"id", b}})).ok());
  // Now the last holder has let go, so the id no longer names an open database.
  EXPECT_EQ(ErrorOf(Sql(b, "query", "SELECT 1")).first, kSqliteErrorCode);
  EXPECT_NE(Open("shared.db"), a);  // a fresh connection after the last close
}

TEST_F(Database, BatchRunsInOneTransaction) {
  const int64_t id = Open("batch.db");
  ASSERT_TRUE(Sql(id, "execute", "CREATE TABLE t (x INTEGER UNIQUE)").ok());
  // Builds one entry of a batch, in the same shape as a single call but with the method's name
  // inside.
  auto op = [](const char* method, const char* sql, CodecList args = {}) {
    return Map({{"method", method}, {"sql", sql}, {"arguments", CodecValue(std::move(args))}});
  };
  // A failure in the middle undoes the operations before it.
  auto failed =
      Db("batch", Map({{"id", id},
                       {"operations", CodecValue(CodecList{
                                          op("insert", "INSERT INTO t VALUES (?)", {int32_t{1}}),
                                          op("insert", "INSERT INTO t VALUES (?)", {int32_t{1}}),
                                          op("insert", "INSERT INTO t VALUES (?)", {int32_t{3}}),
                                      })}}));
  EXPECT_EQ(ErrorOf(failed), std::make_pair(std::string(kSqliteErrorCode),
                                            std::string("UNIQUE constraint failed: t.x")));
  // The first insert had succeeded before the second broke the UNIQUE rule. An empty table shows
  // that it was undone and that the third did not run on its own.
  EXPECT_EQ(Rows(id, "SELECT x FROM t"), CodecValue(CodecList{}));

  // Each operation sees the effect of those before it: the insert stores 1, the update makes it 2,
  // and the query reads 2.
  auto ok =
      Db("batch", Map({{"id", id},
                       {"operations", CodecValue(CodecList{
                                          op("insert", "INSERT INTO t VALUES (?)", {int32_t{1}}),
                                          op("update", "UPDATE t SET x = x + 1", {}),
                                          op("query", "SELECT x FROM t", {}),
                                      })}}));
  ASSERT_TRUE(ok.ok()) << ErrorOf(ok).second;
  const auto& results = ok->Get<CodecList>();
  ASSERT_EQ(results.size(), 3u);
  // The two ones mean different things: here the new row's id, on the next line the number of rows
  // changed.
  EXPECT_EQ(*results[0].Find("result"), CodecValue(int64_t{1}));
  EXPECT_EQ(*results[1].Find("result"), CodecValue(int64_t{1}));
  EXPECT_EQ(*results[2].Find("result")->Find("rows"), Row({Row({int64_t{2}})}));

  // Inside the caller's own transaction a batch commits with it, or not at all.
  ASSERT_TRUE(Sql(id, "execute", "BEGIN IMMEDIATE").ok());
  // The transaction opened by the caller is still running, and SQLite allows no second BEGIN
  // inside it, so the batch has to join it.
  ASSERT_TRUE(
      Db("batch", Map({{"id", id},
                       {"operations", CodecValue(CodecList{op("insert", "INSERT INTO t VALUES (?)",
                                                              {int32_t{9}})})}}))
          .ok());
  ASSERT_TRUE(Sql(id, "execute", "ROLLBACK").ok());
  // The 9 went away with the caller's ROLLBACK, which would not happen had the batch committed by
  // itself. The 2 was committed earlier and stays.
  EXPECT_EQ(Rows(id, "SELECT x FROM t"), Row({Row({int64_t{2}})}));
}

TEST_F(Database, ErrorsComeBackAsEnvelopesWithSqliteText) {
  const int64_t id = Open("errors.db");
  struct Case {
    const char* method;
    const char* sql;
    CodecList args;
    std::string code, message;
  };
  // The first two failures carry SQLite's own wording under the SQLite code. A wrong number of
  // arguments, or a second statement in the text, is the caller's mistake and comes with the
  // bad-arguments code.
  const Case cases[] = {
      {"query", "SELECT * FROM nope", {}, kSqliteErrorCode, "no such table: nope"},
      {"execute", "CREAT TABLE x (a)", {}, kSqliteErrorCode, "near \"CREAT\": syntax error"},
      {"query", "SELECT ?", {}, kBadArgumentsCode, "the statement takes 1 arguments, 0 given"},
      {"execute",
       "CREATE TABLE a (x); DROP TABLE a",
       {},
       kBadArgumentsCode,
       "one statement per call"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(Sql(id, c.method, c.sql, c.args)), std::make_pair(c.code, c.message))
        << c.sql;
  }
}

TEST_F(Database, InjectionAttemptsAreStoredAsPlainValues) {
  const int64_t id = Open("inject.db");
  ASSERT_TRUE(Sql(id, "execute", "CREATE TABLE u (name TEXT)").ok());
  // Each text would change the statement if it were pasted into the SQL. Bound to the placeholder,
  // it is only a value.
  const char* attempts[] = {
      "x'); DROP TABLE u; --",
      "' OR '1'='1",
      "\"; DELETE FROM u; --",
      "Robert'); DROP TABLE students;--",
  };
  CodecList expected;
  for (const char* a : attempts) {
    ASSERT_TRUE(Sql(id, "insert", "INSERT INTO u (name) VALUES (?)", {CodecValue(a)}).ok()) << a;
    expected.push_back(Row({a}));
  }
  // The table still exists and holds each text unchanged, in the order of insertion.
  EXPECT_EQ(Rows(id, "SELECT name FROM u"), CodecValue(expected));
  // A value used in a WHERE clause matches only itself.
  auto one = Sql(id, "query", "SELECT count(*) FROM u WHERE name = ?", {CodecValue("' OR '1'='1")});
  // Exactly one row matches. Were the text read as SQL, its '1'='1' part would be true for each of
  // the four rows and the count would be 4.
  EXPECT_EQ(*one->Find("rows"), Row({Row({int64_t{1}})}));
}

TEST_F(Database, PathsOutsideTheVendorFolderAreRefused) {
  // The third path looks harmless at first: "a/../../b.db" goes down one level and up two, so it
  // ends one level above the folder. An empty path names no file and is refused too.
  for (const char* path : {"../escape.db", "/tmp/elsewhere.db", "a/../../b.db", ""}) {
    auto r = Db("openDatabase", Map({{"path", path}}));
    EXPECT_EQ(ErrorOf(r).first, kBadArgumentsCode) << path;
  }
  // From the folder ovra/lumora, "../escape.db" would land in ovra; the refusal must come before a
  // file is created.
  EXPECT_FALSE(fs::exists(root_ / "ovra" / "escape.db"));
  EXPECT_EQ(*Db("getDatabasesPath", {}), CodecValue((root_ / "ovra" / "lumora").string()));
  // The in-memory name is accepted although it is no path in the folder, and a subfolder is made
  // when a database needs it.
  EXPECT_GT(Open(":memory:"), 0);
  EXPECT_GT(Open("sub/inner.db"), 0);
  EXPECT_TRUE(fs::exists(root_ / "ovra" / "lumora" / "sub" / "inner.db"));
}

// SQL text cannot write or read files outside the folder: attaching a
// file, detaching, and VACUUM INTO (which attaches its target) are refused;
// a plain VACUUM still works.
TEST_F(Database, SqlCannotReachFilesOutsideTheFolder) {
  const int64_t id = Open("guarded.db");
  ASSERT_TRUE(Sql(id, "execute", "CREATE TABLE t (x)").ok());
  const fs::path outside = root_ / "outside.db";
  const fs::path inside = root_ / "ovra" / "lumora" / "copy.db";
  // Targets inside the folder are tried as well, so the refusal does not depend on where the file
  // lies. Forward slashes are used in the SQL text on all platforms.
  const std::string cases[] = {
      "ATTACH DATABASE '" + outside.generic_string() + "' AS other",
      "ATTACH '" + inside.generic_string() + "' AS other",
      "VACUUM INTO '" + outside.generic_string() + "'",
      "VACUUM main INTO '" + inside.generic_string() + "'",
      "DETACH DATABASE temp",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    // SQLite's text: refused while preparing, or while running (VACUUM
    // INTO attaches its target as it runs).
    const auto [code, message] = ErrorOf(Sql(id, "execute", sql));
    // The refusal must come from SQLite, not from the plugin's check of arguments or paths, so the
    // code is compared too.
    EXPECT_EQ(code, kSqliteErrorCode);
    EXPECT_THAT(message, ::testing::AnyOf("not authorized", "authorization denied"));
  }
  // An error reply is not enough: a target file created before the refusal would show here.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(inside));
  auto vacuum = Sql(id, "execute", "VACUUM");
  EXPECT_TRUE(vacuum.ok()) << ErrorOf(vacuum).second;
  EXPECT_EQ(Rows(id, "SELECT count(*) FROM t"), Row({Row({int64_t{0}})}));
}

#if !defined(_WIN32)  // symbolic links need a privilege there
TEST_F(Database, SymbolicLinksLeadingOutOfTheFolderAreRefused) {
  const fs::path folder = root_ / "ovra" / "lumora";
  const fs::path away = root_ / "away";
  fs::create_directories(folder);
  fs::create_directories(away);
  // The targets of this link and of "inner-link" do not exist yet, so a check that only looks at
  // existing files would miss where they lead.
  fs::create_symlink(away / "target.db", folder / "file-link.db");
  fs::create_directory_symlink(away, folder / "dir-link");
  fs::create_directory_symlink(folder / "real", folder / "inner-link");
  // The last path leaves the folder whichever way it is read, by cancelling the dots in the text
  // or by following the link first.
  for (const char* path : {"file-link.db", "dir-link/x.db", "dir-link/../../away/y.db"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorOf(Db("openDatabase", Map({{"path", path}}))).first, kBadArgumentsCode);
    EXPECT_EQ(ErrorOf(Db("databaseExists", Map({{"path", path}}))).first, kBadArgumentsCode);
    EXPECT_EQ(ErrorOf(Db("deleteDatabase", Map({{"path", path}}))).first, kBadArgumentsCode);
  }
  // None of the refused calls, the opens included, may have created a file behind the links.
  EXPECT_TRUE(fs::is_empty(away));
  // A link that stays inside the folder is followed.
  EXPECT_GT(Open("inner-link/ok.db"), 0);
  // The folder "real" did not exist before, so the open had to create it through the link.
  EXPECT_TRUE(fs::exists(folder / "real" / "ok.db"));
}
#endif

TEST_F(Database, DeleteClosesTheConnectionAndRemovesTheFileWithItsJournals) {
  const fs::path folder = root_ / "ovra" / "lumora";
  const int64_t id = Open("gone.db");
  ASSERT_TRUE(Sql(id, "query", "PRAGMA journal_mode=WAL").ok());
  ASSERT_TRUE(Sql(id, "execute", "CREATE TABLE t (x)").ok());
  ASSERT_TRUE(Sql(id, "insert", "INSERT INTO t VALUES (1)").ok());
  // Makes sure that the side file really exists; without it, its absence after the deletion would
  // prove nothing.
  ASSERT_TRUE(fs::exists(folder / "gone.db-wal"));
  EXPECT_EQ(*Db("databaseExists", Map({{"path", "gone.db"}})), CodecValue(true));

  // The database is still open here, so the deletion has to close it first.
  EXPECT_EQ(*Db("deleteDatabase", Map({{"path", "gone.db"}})), CodecValue());
  for (const char* file : {"gone.db", "gone.db-wal", "gone.db-shm", "gone.db-journal"})
    EXPECT_FALSE(fs::exists(folder / file)) << file;
  EXPECT_EQ(*Db("databaseExists", Map({{"path", (folder / "gone.db").string()}})),
            CodecValue(false));
  // The old id must not go on working on a file that is gone.
  EXPECT_EQ(ErrorOf(Sql(id, "query", "SELECT 1")).first, kSqliteErrorCode);
  // A fresh open starts an empty database.
  const int64_t again = Open("gone.db");
  EXPECT_NE(again, id);
  // sqlite_master lists the tables of a database; a count of 0 shows that nothing of the old one
  // came back, not even from a leftover WAL file.
  EXPECT_EQ(Rows(again, "SELECT count(*) FROM sqlite_master"), Row({Row({int64_t{0}})}));

  // Absent files and the in-memory name are no error; other folders are.
  EXPECT_EQ(*Db("deleteDatabase", Map({{"path", "never.db"}})), CodecValue());
  EXPECT_EQ(*Db("databaseExists", Map({{"path", "never.db"}})), CodecValue(false));
  EXPECT_EQ(*Db("databaseExists", Map({{"path", ":memory:"}})), CodecValue(false));
  std::ofstream(root_ / "precious.db") << "keep";
  for (const char* method : {"deleteDatabase", "databaseExists"}) {
    SCOPED_TRACE(method);
    // Two levels above the folder lies root_, where the file really exists, so the refusal is
    // about its place and not its absence. The next line checks that a path which is not text gets
    // the same code.
    EXPECT_EQ(ErrorOf(Db(method, Map({{"path", "../../precious.db"}}))).first, kBadArgumentsCode);
    EXPECT_EQ(ErrorOf(Db(method, Map({{"path", int32_t{1}}}))).first, kBadArgumentsCode);
  }
  EXPECT_TRUE(fs::exists(root_ / "precious.db"));
}

}  // namespace
}  // namespace lumora::plugins::published
