/*
 * Drives a real CrashClient against local HTTP listeners that answer, return an error or hang,
 * then checks what arrived and what was left in the spool. The fixture points APPDATA at a new
 * folder, and the clients leave spool_path empty, so their files land there. Most checks follow
 * one order: capture, Flush, then read the listener's requests or the spool, because sending runs
 * on another thread. Where destruction itself matters, the client sits in an inner scope that ends
 * before the spool is read.
 */
#include "host_services/crash_client.h"

#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "base/testing/console_capture.h"
#include "base/testing/unique_name.h"
#include "host_services/testing/http_listener.h"
#include "testing/scoped_env.h"

namespace deskhost::host_services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpListener;

// Must be exactly 32 hexadecimal digits: ParseCrashDsn refuses other keys, and the client would
// then spool instead of sending.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";

std::string DsnFor(int port) {
  return std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(port) + "/42";
}

// A port with nothing listening on it.
int ClosedPort() {
  // The port number is read before the listener is destroyed at the end of the function.
  HttpListener l;
  return l.port();
}

// The fixed time, 1767323045678 ms after the epoch, is 2026-01-02T03:04:05.678Z. The trace ends in
// a line break, yet must give two frames and no empty third.
CapturedException Sample(const std::string& message) {
  CapturedException e;
  e.type_name = "std::runtime_error";
  e.message = message;
  e.stack_trace = "frame one\nframe two\n";
  e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  return e;
}

// Each test gets a fresh data folder through APPDATA.
class CrashClientTest : public ::testing::Test {
 protected:
  // APPDATA has to be set before a test creates its client, which works out the default spool path
  // in its constructor. The lumora subfolder is left out here, so spooling has to create it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / deskhost::testing::ProcessUniqueName("deskhost-crash-");
    // Appends to the folder's name; it adds no path component.
    dir_ += "-" + std::to_string(++serial_);
    fs::create_directories(dir_);
    env_.Set("APPDATA", dir_.string());
  }
  // Clients local to a test body are gone by now, so their destructors can't write a spool into
  // the folder after its removal.
  void TearDown() override { fs::remove_all(dir_); }

  std::string SpoolPath() const { return (dir_ / "lumora" / "crash_spool.jsonl").string(); }

  // A missing file gives an empty list, the same as an empty spool.
  std::vector<std::string> SpoolLines() const {
    std::vector<std::string> lines;
    std::ifstream in(SpoolPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Uses EXPECT because a fatal ASSERT needs a function returning void. After a parse error the
  // caller still gets the document.
  static rapidjson::Document Parse(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str(), json.size());
    EXPECT_FALSE(d.HasParseError()) << json;
    return d;
  }

  lumora::testing::ScopedEnv env_;
  fs::path dir_;
  static inline int serial_ = 0;  // one folder per test of the process
};

TEST_F(CrashClientTest, EventReachesTheService) {
  HttpListener server;
  CrashClient client({DsnFor(server.port()), "", "lumora"});
  ASSERT_TRUE(client.init_status().ok());
  EXPECT_EQ(client.spool_path(), SpoolPath());
  client.CaptureException(Sample("bridge missing: chatbridge.dll"));
  // True means sent, not merely spooled, so the request list can be read without further waiting.
  EXPECT_TRUE(client.Flush(std::chrono::seconds(5)));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /api/42/store/ HTTP/1.1");
  EXPECT_EQ(reqs[0].headers["x-crash-key"], kKey);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  auto d = Parse(reqs[0].body);
  EXPECT_TRUE(std::regex_match(d["event_id"].GetString(), std::regex("[0-9a-f]{32}")));
  EXPECT_STREQ(d["timestamp"].GetString(), "2026-01-02T03:04:05.678Z");
  EXPECT_STREQ(d["level"].GetString(), "fatal");
  EXPECT_STREQ(d["product"].GetString(), "lumora");
  const auto& ex = d["exception"];
  EXPECT_STREQ(ex["type"].GetString(), "std::runtime_error");
  EXPECT_STREQ(ex["message"].GetString(), "bridge missing: chatbridge.dll");
  ASSERT_EQ(ex["stack_trace"].Size(), 2u);
  EXPECT_STREQ(ex["stack_trace"][1].GetString(), "frame two");
  EXPECT_FALSE(fs::exists(SpoolPath())) << "a sent event is not spooled";
}

// Without a DSN, refused by the server, or answered with an error: the
// events land in the spool file, whole.
TEST_F(CrashClientTest, UndeliveredEventsAreSpooled) {
  HttpListener failing(HttpListener::Mode::kAnswer, 500);
  struct Case {
    const char* name;
    std::string dsn;
  };
  const Case cases[] = {
      {"no DSN", ""},
      {"server down", DsnFor(ClosedPort())},
      {"server error", DsnFor(failing.port())},
      {"malformed DSN", "not a dsn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with a valid DSN would also pick up and queue the previous case's
    // events, and the count of two would be wrong.
    fs::remove(SpoolPath());
    CrashClient client({c.dsn, "", "lumora"});
    client.CaptureException(Sample(std::string("first ") + c.name));
    // The byte FF can't occur in UTF-8. It is expected back as the three bytes EF BF BD, with the
    // text around it unchanged.
    client.CaptureException(Sample("second \xff bytes"));
    EXPECT_FALSE(client.Flush(std::chrono::seconds(10)));
    auto lines = SpoolLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(Parse(lines[0])["exception"]["message"].GetString(),
                 (std::string("first ") + c.name).c_str());
    EXPECT_STREQ(Parse(lines[1])["exception"]["message"].GetString(), "second \xEF\xBF\xBD bytes");
  }
}

TEST_F(CrashClientTest, MalformedDsnIsReportedWithoutTheKey) {
  // The key is well formed and the project is not, so parsing has already read the key when it
  // fails. That makes a leak into the message possible and worth checking.
  CrashClient client({std::string("https://") + kKey + "@h/not-a-project", "", "lumora"});
  ASSERT_FALSE(client.init_status().ok());
  EXPECT_THAT(client.init_status().error().Text(), HasSubstr("crash reporting: invalid DSN"));
  EXPECT_THAT(client.init_status().error().Text(), ::testing::Not(HasSubstr(kKey)));
  EXPECT_FALSE(client.has_endpoint());
}

// A service that accepts and never answers: Flush gives up at its limit,
// well before the send's own time-out, and the event is on disk by then.
TEST_F(CrashClientTest, FlushReturnsAtItsLimitAndLosesNothing) {
  HttpListener silent(HttpListener::Mode::kHang);
  CrashClient client({DsnFor(silent.port()), "", "lumora"});
  client.CaptureException(Sample("stuck"));
  // Makes sure the event is being sent, not still queued, when Flush starts; this is the case that
  // Pending::spooled exists for.
  ASSERT_TRUE(silent.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Flush(std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Flush really waited; the upper one, 4000 ms, that it didn't sit out
  // the send.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, kCrashSendTimeout) << "Flush waited for the send instead of its own limit";
  // Read while the client is still alive, so the line comes from Flush and not from the
  // destructor.
  auto lines = SpoolLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_STREQ(Parse(lines[0])["exception"]["message"].GetString(), "stuck");
}

// Closing the client while a send hangs aborts it and spools what waits.
TEST_F(CrashClientTest, DestructionSpoolsWhatIsLeft) {
  HttpListener silent(HttpListener::Mode::kHang);
  {
    CrashClient client({DsnFor(silent.port()), "", "lumora"});
    client.CaptureException(Sample("in flight"));
    // Fixes the roles: the first event is held by the hanging send before the second is captured,
    // so the second has to wait in the queue.
    ASSERT_TRUE(silent.WaitForRequests(1));
    client.CaptureException(Sample("queued"));
  }
  auto lines = SpoolLines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> messages;
  // The push copies the text into a string before the temporary document that owns it is
  // destroyed.
  for (auto& l : lines) messages.push_back(Parse(l)["exception"]["message"].GetString());
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("in flight", "queued"));
}

// Boundaries on several threads report at once. Run under tsan.
TEST_F(CrashClientTest, ConcurrentCapturesAreAllSent) {
  HttpListener server;
  CrashClient client({DsnFor(server.port()), "", "lumora"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Numbers the messages 0 to 39, ten for each thread.
      for (int j = 0; j < 10; ++j) client.CaptureException(Sample(std::to_string(i * 10 + j)));
    });
  }
  // Joining first means all 40 events are queued before Flush begins to wait for them.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(client.Flush(std::chrono::seconds(20)));
  EXPECT_EQ(server.requests().size(), 40u);
  EXPECT_FALSE(fs::exists(SpoolPath()));
}

// Spooling without end would fill the disk: the oldest events go, the
// spool's first line counts them, and the host says so once.
TEST_F(CrashClientTest, SpoolStaysWithinItsCapAndCountsWhatItDropped) {
  deskhost::testing::ConsoleCapture console;
  constexpr size_t kCap = 4096;
  // Each message alone exceeds 200 bytes, so 4096 bytes hold at most 20 events and at least 40 of
  // the 60 must be dropped.
  constexpr int kEvents = 60;
  {
    CrashClientOptions options{"", "", "lumora"};
    options.spool_cap = kCap;
    CrashClient client(options);
    for (int i = 0; i < kEvents; ++i) {
      client.CaptureException(Sample("event " + std::to_string(i) + " " + std::string(200, 'x')));
      // Flushing after each event spools them one by one, so the cap is exceeded many times over
      // and the single console line is a real test.
      EXPECT_FALSE(client.Flush(std::chrono::seconds(10)));
    }
  }
  EXPECT_LE(fs::file_size(SpoolPath()), kCap);
  auto lines = SpoolLines();
  ASSERT_GE(lines.size(), 2u);
  auto count = Parse(lines[0]);
  ASSERT_TRUE(count.IsObject() && count.HasMember("dropped")) << lines[0];
  const uint64_t dropped = count["dropped"].GetUint64();
  // The first line is the count, not an event, hence the minus one. Dropped and kept events must
  // add up to all 60.
  EXPECT_EQ(dropped + (lines.size() - 1), static_cast<uint64_t>(kEvents));
  // The newest events are the ones kept, in order.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string want = "event " + std::to_string(dropped + i - 1) + " ";
    EXPECT_THAT(Parse(lines[i])["exception"]["message"].GetString(), ::testing::StartsWith(want));
  }
  // Only the start of the line is compared, since kSpoolFullLine breaks off at an open bracket and
  // the rest varies.
  int told = 0;
  for (const std::string& line : console.lines())
    if (line.rfind(kSpoolFullLine, 0) == 0) ++told;
  EXPECT_EQ(told, 1);
}

// Spooled events are sent at the next start that has a service; the count
// of dropped events stays in the spool, and an event that fails again is
// spooled once, not twice.
TEST_F(CrashClientTest, SpooledEventsAreSentAtTheNextStart) {
  {
    CrashClient offline({"", "", "lumora"});
    for (const char* m : {"one", "two", "three"}) offline.CaptureException(Sample(m));
    EXPECT_FALSE(offline.Flush(std::chrono::seconds(10)));
  }
  // Stands for a count left by an earlier run, put ahead of the three events where the spool keeps
  // it.
  const std::string earlier = "{\"dropped\":5}\n";
  {
    std::string kept;
    std::ifstream in(SpoolPath(), std::ios::binary);
    // The whole file must be in memory before the next statement truncates it.
    kept.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream(SpoolPath(), std::ios::binary | std::ios::trunc) << earlier << kept;
  }
  {
    HttpListener down(HttpListener::Mode::kAnswer, 500);
    CrashClient failing({DsnFor(down.port()), "", "lumora"});
    // Nothing is captured here: the three events come from the spool, queued by the constructor.
    EXPECT_FALSE(failing.Flush(std::chrono::seconds(10)));
    ASSERT_TRUE(down.WaitForRequests(3));
  }
  // The count line plus three events. Spooling each event both in Flush and after its failed send
  // would give seven.
  EXPECT_EQ(SpoolLines().size(), 4u) << "each event spooled once again";

  HttpListener server;
  CrashClient client({DsnFor(server.port()), "", "lumora"});
  EXPECT_TRUE(client.Flush(std::chrono::seconds(10)));
  std::vector<std::string> sent;
  for (const auto& r : server.requests())
    sent.push_back(Parse(r.body)["exception"]["message"].GetString());
  EXPECT_THAT(sent, ::testing::ElementsAre("one", "two", "three"));
  // Taking the events rewrites the spool with the count alone, so the number of lost events
  // outlives a successful send.
  EXPECT_EQ(SpoolLines(), std::vector<std::string>{"{\"dropped\":5}"});
}

TEST_F(CrashClientTest, EnvironmentOverridesTheBuildDsn) {
  // A null value unsets the variable. Unset and empty both fall back to the build's DSN, and the
  // text is returned without being parsed.
  env_.Set("LUMORA_CRASH_DSN", nullptr);
  EXPECT_EQ(ResolveCrashDsn("https://built"), "https://built");
  env_.Set("LUMORA_CRASH_DSN", "");
  EXPECT_EQ(ResolveCrashDsn("https://built"), "https://built");
  env_.Set("LUMORA_CRASH_DSN", "https://from-env");
  EXPECT_EQ(ResolveCrashDsn("https://built"), "https://from-env");
}

TEST_F(CrashClientTest, InitInstallsTheClientForTheBoundaries) {
  HttpListener server;
  EXPECT_TRUE(InitCrashReporting(DsnFor(server.port())).ok());
  CapturedException reported = ReportException(std::make_exception_ptr(std::logic_error("oops")));
  // The reporter is process-wide, so it is removed before an ASSERT can leave the test; later
  // tests would otherwise report to this listener.
  SetCrashReporter(nullptr);
  ASSERT_TRUE(server.WaitForRequests(1));
  auto d = Parse(server.requests()[0].body);
  EXPECT_STREQ(d["exception"]["message"].GetString(), "oops");
  // Compilers spell type names differently, so only the common part is compared.
  EXPECT_THAT(d["exception"]["type"].GetString(), HasSubstr("logic_error"));
  EXPECT_GT(d["exception"]["stack_trace"].Size(), 0u);
}

}  // namespace
}  // namespace deskhost::host_services
