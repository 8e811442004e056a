// chat-cli's reading of the library's message JSON and its options, and two
// chat-cli processes talking through the local IM service.
#include "tools/chat_cli/chat_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace chatcli {
namespace {

TEST(ChatCliParse, MessagesFromTheLibrary) {
  struct Case {
    std::string json;
    bool ok;
    std::string line;
  };
  // 3723000 ms is 1 h 2 min 3 s. In the second case target and sender are equal, so the arrow is
  // dropped, and the empty text still counts. The rest fail in turn on content without text,
  // content that is not JSON, absent content and a broken outer document.
  const Case cases[] = {
      {R"({"conversationType":1,"targetId":"alice","senderUserId":"bob","sentTime":3723000,)"
       R"("objectName":"QX:TxtMsg","content":"{\"content\":\"hi \\\"you\\\" ✓\"}"})",
       true, R"([01:02:03] bob -> alice: hi "you" ✓)"},
      {R"({"targetId":"bob","senderUserId":"bob","sentTime":0,"content":"{\"content\":\"\"}"})",
       true, "[00:00:00] bob: "},
      {R"({"senderUserId":"bob","content":"{\"url\":\"x\"}"})", false, ""},
      {R"({"senderUserId":"bob","content":"not json"})", false, ""},
      {R"({"senderUserId":"bob"})", false, ""},
      {"[", false, ""},
  };
  for (const Case& c : cases) {
    const ChatLine line = ParseMessage(c.json);
    EXPECT_EQ(line.ok, c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(FormatLine(line), c.line) << c.json;
    }
  }
}

TEST(ChatCliParse, HistoryIsOldestFirstAndSkipsNonText) {
  // Writes the message first and then stores it as a string under "obj", so the second writer adds
  // the escaping that ParseHistory has to undo.
  auto entry = [](const char* from, int64_t time, const char* content) {
    rapidjson::StringBuffer inner;
    rapidjson::Writer<rapidjson::StringBuffer> w(inner);
    w.StartObject();
    w.Key("senderUserId");
    w.String(from);
    w.Key("sentTime");
    w.Int64(time);
    w.Key("content");
    w.String(content);
    w.EndObject();
    rapidjson::StringBuffer outer;
    rapidjson::Writer<rapidjson::StringBuffer> o(outer);
    o.StartObject();
    o.Key("obj");
    o.String(inner.GetString());
    o.EndObject();
    return std::string(outer.GetString());
  };
  // Times are given as 3000, 1000, 2000. The entry at 2000 has no text and is dropped; the other
  // two must come back swapped.
  const auto lines = ParseHistory(R"({"list":[)" + entry("b", 3000, R"({"content":"third"})") +
                                  "," + entry("a", 1000, R"({"content":"first"})") + "," +
                                  entry("a", 2000, R"({"image":"x"})") + "]}");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, "third");
  // An object without a list and a root that is not an object both give an empty history.
  EXPECT_TRUE(ParseHistory("{}").empty());
  EXPECT_TRUE(ParseHistory("[]").empty());
}

TEST(ChatCliParse, Options) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // Only the first set is complete. The others lack the token, end on an option without its value,
  // misspell a name, or are empty.
  const Case cases[] = {
      {{"--navi", "http://x/navi.xml", "--app-key", "k", "--token", "t"}, true},
      {{"--navi", "http://x/navi.xml", "--app-key", "k"}, false},
      {{"--navi", "http://x/navi.xml", "--app-key", "k", "--token"}, false},
      {{"--nav", "u", "--app-key", "k", "--token", "t"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Fresh for each case, since values left from an earlier one would hide a missing option.
    Options o;
    EXPECT_EQ(ParseOptions(c.args, o).empty(), c.ok) << ::testing::PrintToString(c.args);
  }
}

// One chat-cli process: lines in through a pipe, lines out read back.
class CliProcess {
 public:
  // Each process is given its own APPDATA folder by the caller.
  bool Start(const std::string& navi, const std::string& token, const std::string& appdata) {
    return child_.Start({CHAT_CLI_BINARY, "--navi", navi, "--app-key", "k1", "--token", token},
                        {{"APPDATA", appdata}});
  }
  void Say(const std::string& line) { child_.WriteLine(line); }
  // Waits for an output line containing `needle`; every line read is kept.
  bool Expect(const std::string& needle, int timeout_ms = 15000) {
    // One deadline covers the whole call: the time left is recomputed per line, so a stream of
    // unrelated lines cannot extend it. Lines passed over are not searched again by a later call,
    // so expectations must follow the order of the output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string line;
      if (left.count() <= 0 || !child_.ReadLine(&line, static_cast<int>(left.count())))
        return false;
      lines.push_back(line);
      if (line.find(needle) != std::string::npos) return true;
    }
  }
  // The exit status after "quit"; -1 when it did not end within 5 s.
  int Quit() {
    // Closing the input as well ends the command loop even if "quit" is not read.
    Say("quit");
    child_.CloseInput();
    return child_.Wait(5000);
  }
  std::vector<std::string> lines;

 private:
  lumora::testing::ChildProcess child_;
};

TEST(ChatCli, TwoUsersChatBothWaysAndReadTheirHistory) {
  lumora::testing::ImServerProcess server;
  ASSERT_TRUE(server.Start());
  // The process id keeps concurrent runs apart, and removing the folder first clears what an
  // earlier run with the same id left.
  const auto root =
      std::filesystem::temp_directory_path() / ("chat_cli_" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  CliProcess alice, bob;
  ASSERT_TRUE(alice.Start(server.navi_url(), "t-alice", (root / "alice").string()));
  ASSERT_TRUE(bob.Start(server.navi_url(), "t-bob", (root / "bob").string()));
  ASSERT_TRUE(alice.Expect("status connected"));
  ASSERT_TRUE(bob.Expect("status connected"));

  alice.Say("send bob hello bob, it's \"alice\" ✓");
  ASSERT_TRUE(alice.Expect("alice -> bob: hello bob"));
  // The "] alice:" form has no arrow, so it matches a received message and not a sent one.
  ASSERT_TRUE(bob.Expect("] alice: hello bob, it's \"alice\" ✓"))
      << ::testing::PrintToString(bob.lines);
  bob.Say("send alice hi alice");
  // The greeting has already been received, so this checks that wait also finds earlier messages.
  bob.Say("wait hello 5");
  ASSERT_TRUE(bob.Expect("seen hello"));
  ASSERT_TRUE(alice.Expect("] bob: hi alice"));

  alice.Say("history bob 10");
  // The 2 is the number of messages: one sent each way.
  ASSERT_TRUE(alice.Expect("history bob 2")) << ::testing::PrintToString(alice.lines);
  ASSERT_TRUE(alice.Expect("hi alice"));
  // Oldest first: alice's message is listed before bob's answer.
  const size_t header = alice.lines.size() - 2;
  EXPECT_NE(alice.lines[header].find("hello bob"), std::string::npos) << alice.lines[header];

  bob.Say("send");
  ASSERT_TRUE(bob.Expect("error usage: send <user> <text>"));
  bob.Say("wait never-sent 1");
  ASSERT_TRUE(bob.Expect("error not seen: never-sent"));
  EXPECT_EQ(alice.Quit(), 0);
  EXPECT_EQ(bob.Quit(), 0);
  std::filesystem::remove_all(root);
}

TEST(ChatCli, AWrongTokenEndsWithAnError) {
  lumora::testing::ImServerProcess server;
  ASSERT_TRUE(server.Start());
  CliProcess nobody;
  ASSERT_TRUE(nobody.Start(server.navi_url(), "t-nobody", "/tmp/chat_cli_nobody"));
  // Must exceed the 20 s connection limit in main, because a refused token does not cut that wait
  // short and the error is printed only when it ends.
  EXPECT_TRUE(nobody.Expect("error not connected", 30000))
      << ::testing::PrintToString(nobody.lines);
}

}  // namespace
}  // namespace chatcli
