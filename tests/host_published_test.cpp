// The published plugins as the application meets them in the real lumora
// program on the stand-in engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "tests/host_harness.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the running program through its plugin channels and compares the compact JSON replies as
// text, then looks at the files left on disk. The fixture gives a test its own empty data folder,
// which outlives the HostProcess objects, so a test can restart the program on the same data or
// inspect it after the close. Each test calls start before its first command and stop at the end,
// and stop also checks for a normal exit.
constexpr const char* kPrefs = "plugins.flutter.io/shared_preferences";
constexpr const char* kDb = "com.tekartik.sqflite";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with expected text fails instead of throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostPublished : public ::testing::Test {
 protected:
  void SetUp() override {
    ParkPointer();
    // The process id keeps test binaries running at the same time apart. Tests within one process
    // share the name, which works because they run one after another and the folder is emptied
    // first.
    appdata_ = fs::temp_directory_path() / ("host_published_" + std::to_string(::getpid()));
    fs::remove_all(appdata_);
    fs::create_directories(appdata_);
  }
  void TearDown() override { fs::remove_all(appdata_); }

  // Starts lumora on this test's data folder.
  void start(HostProcess& host) {
    // This entry replaces the harness's own APPDATA, so look for the program's files under
    // appdata_ here, not under host.appdata().
    host.Start({{"APPDATA", appdata_.string()}});
    ASSERT_NE(host.WindowId(), 0u);
  }
  void stop(HostProcess& host) {
    host.CloseWindow();
    // A time-out (nullopt) and a death by signal (-1) both differ from 0, so either one fails here
    // with the program's output.
    EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
  }

  fs::path appdata_;
};

TEST_F(HostPublished, PreferencesOfEveryKindSurviveARestart) {
  // Each row is method, key and value. The value is pasted into the request as JSON text, so
  // strings bring their own quotes. 1099511627776 is 2^40, which a 32-bit integer could not hold.
  const char* sets[][3] = {
      {"setBool", "flutter.dark", "true"},
      {"setInt", "flutter.count", R"({"$int64":1099511627776})"},
      {"setDouble", "flutter.volume", "0.75"},
      {"setString", "flutter.user", R"("ann ✓")"},
      {"setStringList", "flutter.recent", R"(["a","b"])"},
  };
  {
    // The inner block destroys the first HostProcess before the second one starts. Its destructor
    // removes only the harness's folder; the preferences stay in appdata_.
    HostProcess host;
    start(host);
    for (const auto& s : sets)
      EXPECT_EQ(
          host.Send(kPrefs, s[0], std::string(R"({"key":")") + s[1] + R"(","value":)" + s[2] + "}"),
          R"({"result":true})")
          << s[0];
    stop(host);
  }
  HostProcess again;
  start(again);
  // The reply is compared as text, so the order of the keys counts: they are expected sorted by
  // name, not in the order in which they were set.
  EXPECT_EQ(again.Send(kPrefs, "getAll", "null"),
            R"({"result":{"flutter.count":{"$int64":1099511627776},"flutter.dark":true,)"
            R"("flutter.recent":["a","b"],"flutter.user":"ann ✓","flutter.volume":0.75}})");
  stop(again);
  // The answering store is the second registration's; the first one's folder
  // exists (it opened its store) but holds no file.
  EXPECT_TRUE(fs::exists(appdata_ / "com.zeph.lumora" / "lumora" / "shared_preferences.json"));
  EXPECT_TRUE(fs::is_directory(appdata_ / "ovra" / "lumora"));
  EXPECT_FALSE(fs::exists(appdata_ / "ovra" / "lumora" / "shared_preferences.json"));
}

TEST_F(HostPublished, CorruptPreferencesAreKeptAsideAndAFreshStoreServed) {
  const fs::path folder = appdata_ / "com.zeph.lumora" / "lumora";
  fs::create_directories(folder);
  // The JSON breaks off after the colon. The temporary stream closes at the end of this statement,
  // so the file is complete before the program starts.
  std::ofstream(folder / "shared_preferences.json") << R"({"flutter.a": )";
  HostProcess host;
  start(host);
  EXPECT_EQ(host.Send(kPrefs, "getAll", "null"), R"({"result":{}})");
  EXPECT_TRUE(host.WaitOutput("shared_preferences.json is unreadable", 5s)) << host.Output();
  stop(host);
  EXPECT_EQ(readFile(folder / "shared_preferences.json.corrupt"), R"({"flutter.a": )");
}

TEST_F(HostPublished, FoldersPackageInformationAndRefusedUrls) {
  HostProcess host;
  start(host);
  const std::string support = (appdata_ / "com.zeph.lumora" / "lumora").string();
  EXPECT_EQ(host.Send("plugins.flutter.io/path_provider", "getApplicationSupportDirectory", "null"),
            R"({"result":")" + support + R"("})");
  const std::string info = host.Send("plugins.flutter.io/package_info", "getAll", "null");
  EXPECT_NE(info.find(R"("appName":"lumora")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("version":")"), std::string::npos) << info;
  for (const char* url : {"javascript:alert(1)", "smb://server/share"}) {
    const std::string args = std::string(R"({"url":")") + url + R"("})";
    EXPECT_EQ(host.Send("plugins.flutter.io/url_launcher", "canLaunch", args),
              R"({"result":false})");
    const std::string refused = host.Send("plugins.flutter.io/url_launcher", "launch", args);
    // Position 0 means that the reply begins with this error code; the message after it is left
    // open.
    EXPECT_EQ(refused.find(R"({"error":{"code":"url_refused")"), 0u) << refused;
  }
  stop(host);
}

TEST_F(HostPublished, SqliteThroughTheChannel) {
  HostProcess host;
  start(host);
  // Both openings of the same path must give id 1, and the later calls pass that id. The raw
  // strings use the delimiter j because the SQL contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  const std::string opened = R"j({"result":{"id":{"$int64":1}}})j";
  EXPECT_EQ(host.Send(kDb, "openDatabase", R"j({"path":"app.db"})j"), opened);
  EXPECT_EQ(host.Send(kDb, "openDatabase", R"j({"path":"app.db"})j"), opened);
  EXPECT_EQ(host.Send(kDb, "execute", R"j({"id":1,"sql":"CREATE TABLE t (name TEXT)"})j"),
            R"j({"result":null})j");
  // The first value would end the statement and drop the table if it were pasted into the SQL. It
  // is passed as an argument, and the query below must give it back unchanged beside "b".
  EXPECT_EQ(host.Send(kDb, "batch",
                      R"j({"id":1,"operations":[)j"
                      R"j({"method":"insert","sql":"INSERT INTO t VALUES (?)",)j"
                      R"j("arguments":["x'); DROP TABLE t; --"]},)j"
                      R"j({"method":"insert","sql":"INSERT INTO t VALUES (?)",)j"
                      R"j("arguments":["b"]}]})j"),
            R"j({"result":[{"result":{"$int64":1}},{"result":{"$int64":2}}]})j");
  EXPECT_EQ(host.Send(kDb, "query",
                      R"j({"id":1,"sql":"SELECT name FROM t WHERE rowid > ?","arguments":[0]})j"),
            R"j({"result":{"columns":["name"],"rows":[["x'); DROP TABLE t; --"],["b"]]}})j");
  EXPECT_EQ(host.Send(kDb, "query", R"j({"id":1,"sql":"SELECT * FROM missing"})j"),
            R"j({"error":{"code":"sqlite_error","message":"no such table: missing",)j"
            R"j("details":null}})j");
  stop(host);
  // The relative path given to openDatabase ends up in this folder, while the preferences file is
  // kept under com.zeph.lumora.
  EXPECT_TRUE(fs::exists(appdata_ / "ovra" / "lumora" / "app.db"));
}

// The chooser is driven as a person would: through the X server.
TEST_F(HostPublished, ImagePickerAnswersTheChosenPathOrNullOnCancel) {
  const fs::path image = appdata_ / "picked.png";
  Shell("convert -size 8x8 xc:blue '" + image.string() + "'");
  ASSERT_TRUE(fs::exists(image));
  HostProcess host;
  start(host);
  // Blocks until the chooser is answered or the 60 seconds pass, so it runs on a second thread
  // while the test thread works the dialog. Without a reply the whole answer is returned, which
  // then shows up in the failed comparison.
  auto pick = [&host] {
    auto reply = host.Command(
        R"({"cmd":"send","channel":"plugins.flutter.io/image_picker","method":"pickImage",)"
        R"("args":{"source":1},"timeout_ms":60000})");
    return reply.HasMember("reply") ? Compact(reply["reply"]) : Compact(reply);
  };
  // The dialog window, waited for and given the keyboard (there is no
  // window manager to do it).
  auto dialog = [] {
    // A window destroyed while xdotool walks the window tree (the previous
    // dialog going away) ends its search with BadWindow and no output; the
    // search is then made again rather than taken as "no dialog".
    std::string id;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (id.empty() && std::chrono::steady_clock::now() < give_up) {
      const std::string found = Shell(
          "timeout 20 xdotool search --sync --name '^Choose an image$' 2>/dev/null | tail -1");
      // Keeps the id without its newline, since it is inserted into the next shell command. Empty
      // output stays empty and leads to another search.
      id = found.substr(0, found.find('\n'));
      if (id.empty()) std::this_thread::sleep_for(200ms);
    }
    if (id.empty()) return id;
    Shell("xdotool mousemove --window " + id + " 300 300; xdotool windowfocus --sync " + id +
          "; sleep 0.3");
    return id;
  };

  // A dialog still building its widgets (slow under the sanitizers) may
  // miss the first keys; the person tries again, as a person would.
  auto act = [&](std::future<std::string>& reply, const std::string& keys) {
    // An attempt sends the keys and gives the reply 8 seconds before the dialog is looked up
    // again. No dialog within its 30 seconds ends the attempts, and one last second of waiting
    // decides.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string id = dialog();
      if (id.empty()) break;
      Shell(keys);
      if (reply.wait_for(8s) == std::future_status::ready) return true;
    }
    return reply.wait_for(1s) == std::future_status::ready;
  };

  // The async policy forces a real thread. A deferred task would not run until get, so wait_for
  // would never report it ready.
  auto chosen = std::async(std::launch::async, pick);
  ASSERT_TRUE(act(chosen, "xdotool key --delay 50 ctrl+l ctrl+a; xdotool type --delay 20 '" +
                              image.string() + "'; sleep 0.3; xdotool key Return"));
  EXPECT_EQ(chosen.get(), R"({"result":")" + image.string() + R"("})");

  // Started only after the first reply has been collected, so the two calls never share the
  // control connection.
  auto cancelled = std::async(std::launch::async, pick);
  ASSERT_TRUE(act(cancelled, "xdotool key Escape"));
  EXPECT_EQ(cancelled.get(), R"({"result":null})");
  stop(host);
}

}  // namespace
}  // namespace hosttest
