// Web view methods with real windows on the test display, pages served by a
// loopback server, and windows closed through the window system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/in_memory_messenger.h"
#include "host_services/testing/http_file_server.h"
#include "plugins/default_channel/default_channel_plugin.h"

namespace lumora::plugins::default_channel {
namespace {

using namespace std::chrono_literals;
using deskhost::host_services::testing::HttpFileServer;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::CallMethod;
using deskhost::testing::CallOutcome;
using Clock = std::chrono::steady_clock;

// Standard output of a shell command, last line break removed.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start gives the empty string, which the callers cannot tell from a command that
  // printed nothing.
  if (p == nullptr) return out;
  // A line over 255 characters arrives in several pieces; appending them in order restores it.
  std::array<char, 256> buf;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The visible window titled `title`, waiting for it; empty when none came.
std::string FindWindow(const std::string& title, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // The search takes a regular expression: the anchors demand the whole title, and the title
    // goes in unescaped, so it must hold no pattern characters or single quotes.
    std::string id = Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    // With several matches, one id per line, the first is taken; with a single id, find gives npos
    // and substr keeps the whole text.
    if (!id.empty()) return id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Asks the window to close as a window manager does for a person.
void CloseWindow(const std::string& id) {
  // A failed assertion returns from this helper only, so the calling test runs on to its next
  // wait.
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(std::system((std::string(HOST_CLOSE_WINDOW) + " " + id).c_str()), 0);
}

// A page that moves to `/done.html#<fragment>` after `delay_ms`.
std::string RedirectPage(const std::string& fragment, int delay_ms) {
  // The fragment lands inside a single-quoted script string, so it must hold no single quote.
  // Moving to another path makes the browser request /done.html, which a test can wait for; the
  // fragment itself is never sent to the server.
  return "<html><body>login<script>setTimeout(function(){location.replace('/done.html#" + fragment +
         "');}," + std::to_string(delay_ms) + ");</script></body></html>";
}

CodecValue WebArgs(const std::string& title, const std::string& url, const std::string& headers) {
  return CodecValue(CodecMap{{CodecValue("title"), CodecValue(title)},
                             {CodecValue("url"), CodecValue(url)},
                             {CodecValue("headers"), CodecValue(headers)}});
}

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "web view tests need a display (Xvfb)";
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
    server_.Add("/done.html", "<html><body>done</body></html>", "text/html");
  }

  // Starts `method` on its own thread; the outcome arrives later.
  std::future<CallOutcome> Start(const std::string& method, CodecValue args) {
    // Method and arguments are captured by copy because the caller's temporaries are gone before
    // the thread ends. The future's destructor waits for the thread, so a test that fails early
    // still keeps the fixture alive until the call returns.
    return std::async(std::launch::async, [this, method, args] {
      return CallMethod(messenger_, kChannelName, method, args, 60s);
    });
  }

  // A title no other test's window has.
  std::string Title(const std::string& what) {
    // The process id separates test processes sharing one display, the test name separates tests
    // within a process, and `what` separates windows within a test.
    return what + " " + std::to_string(::getpid()) + " " +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  deskhost::testing::ScopedFakeCrashReporter crash_;
  // Declared before the plugin, so it is destroyed after it and outlives the channel set up on it.
  deskhost::testing::InMemoryMessenger messenger_;
  DefaultChannelPlugin plugin_;
  HttpFileServer server_;
};

TEST_F(WebViewTest, LoginEndsSoonAfterTheTokenArrivesInTheFragment) {
  // The token sits between other pairs, so the capture has to skip what precedes it and stop at
  // the next "&".
  server_.Add("/login.html",
              RedirectPage("state=s1&expires_in=7200&access_token=TOKEN-A1&scope=all", 200),
              "text/html");
  const std::string title = Title("Login");
  auto reply = Start("openQQLogin", WebArgs(title, server_.Url("/login.html"), "X-Unused: 1"));

  ASSERT_TRUE(server_.WaitForPath("/done.html", nullptr, 30s));
  // The clock starts at the request for the page carrying the token, which leaves window start-up
  // and the 200 ms delay out of the measured time.
  const auto arrived = Clock::now();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  const auto took = Clock::now() - arrived;
  CallOutcome out = reply.get();
  ASSERT_TRUE(out.value.has_value());
  EXPECT_EQ(*out.value, CodecValue("TOKEN-A1"));
  // The capture runs about once a second.
  EXPECT_LT(took, 3s);
  // Looked up once, without waiting: the window must already be gone when the reply arrives.
  EXPECT_EQ(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"), "");
}

TEST_F(WebViewTest, LoginClosedWithoutATokenRepliesTheEmptyString) {
  server_.Add("/plain.html", "<html><body>no token here</body></html>", "text/html");
  // UTF-8 title: this platform's view takes it unconverted.
  const std::string title = Title("\xE7\x99\xBB\xE5\xBD\x95 login");  // 登录
  // The fragment is present but has no access_token pair, so finding nothing here differs from
  // having no fragment at all.
  auto reply = Start("openQQLogin", WebArgs(title, server_.Url("/plain.html#state=only"), ""));
  const std::string id = FindWindow(title);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server_.WaitForPath("/plain.html", nullptr));
  std::this_thread::sleep_for(1500ms);  // a capture or two runs and finds nothing
  // A zero wait only polls; timeout means the call is still pending.
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  CloseWindow(id);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  CallOutcome out = reply.get();
  ASSERT_TRUE(out.value.has_value());
  // Closing the window by hand counts as success with an empty value, not as an error.
  EXPECT_EQ(*out.value, CodecValue(""));
}

TEST_F(WebViewTest, WebviewSendsTheExtraHeadersAndRepliesTrueOnceClosed) {
  server_.Add("/page.html", "<html><body>page</body></html>", "text/html");
  const std::string title = Title("Page");
  // Extra headers travel as one string, separated by CRLF with none after the last.
  auto reply = Start("openWebview", WebArgs(title, server_.Url("/page.html"),
                                            "X-Lumora-One: first\r\nX-Lumora-Two: second value"));
  HttpFileServer::Request request;
  ASSERT_TRUE(server_.WaitForPath("/page.html", &request, 30s));
  EXPECT_EQ(request.headers["x-lumora-one"], "first");
  EXPECT_EQ(request.headers["x-lumora-two"], "second value");

  const std::string id = FindWindow(title);
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);  // open until closed
  CloseWindow(id);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  CallOutcome out = reply.get();
  ASSERT_TRUE(out.value.has_value());
  EXPECT_EQ(*out.value, CodecValue(true));
}

TEST_F(WebViewTest, OverlappingLoginsEachGetTheirOwnToken) {
  // The delay must outlast the whole fast login, about 300 ms plus a capture interval of a second,
  // yet end within the 30 s wait further down.
  server_.Add("/slow.html", RedirectPage("access_token=TOKEN-SLOW&x=1", 15000), "text/html");
  // Here the token ends the fragment with no "&" after it, while in the slow page it comes first.
  server_.Add("/fast.html", RedirectPage("a=b&access_token=TOKEN-FAST", 300), "text/html");
  auto slow = Start("openQQLogin", WebArgs(Title("Slow"), server_.Url("/slow.html"), ""));
  // Waiting for this request ensures the slow view is already running when the second one starts.
  ASSERT_TRUE(server_.WaitForPath("/slow.html", nullptr, 30s));
  auto fast = Start("openQQLogin", WebArgs(Title("Fast"), server_.Url("/fast.html"), ""));

  ASSERT_EQ(fast.wait_for(30s), std::future_status::ready);
  // The slow window was still open when the fast one answered.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  CallOutcome f = fast.get();
  CallOutcome s = slow.get();
  ASSERT_TRUE(f.value.has_value());
  ASSERT_TRUE(s.value.has_value());
  // Distinct tokens would expose a result delivered to the wrong call.
  EXPECT_EQ(*f.value, CodecValue("TOKEN-FAST"));
  EXPECT_EQ(*s.value, CodecValue("TOKEN-SLOW"));
}

}  // namespace
}  // namespace lumora::plugins::default_channel
