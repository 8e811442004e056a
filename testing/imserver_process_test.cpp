// The test-side process helpers on their own: a child's lines, environment
// and exit status both ways, and the service's start, commands and stop
// (under Wine: the Linux build's imserver, started natively).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace lumora::testing {
namespace {

// Starts this program as an echo child: it prints the value of kEchoVariable,
// then each input line back, and exits with the status given.
constexpr const char* kEchoRole = "--echo-role";
constexpr const char* kEchoVariable = "IMSERVER_TESTING_ECHO";
constexpr int kLimitMs = 30000;

int EchoRole(int exit_status) {
  const char* value = std::getenv(kEchoVariable);
  std::printf("env %s\n", value != nullptr ? value : "(unset)");
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::printf("echo %s", line);
    std::fflush(stdout);
  }
  return exit_status;
}

TEST(ChildProcess, LinesEnvironmentAndExitStatusCross) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start({SelfPath(), kEchoRole, "7"}, {{kEchoVariable, "two words"}}, &error))
      << error;
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, kLimitMs));
  EXPECT_EQ(line, "env two words");
  ASSERT_TRUE(child.WriteLine("first"));
  ASSERT_TRUE(child.WriteLine("second"));
  ASSERT_TRUE(child.ReadLine(&line, kLimitMs));
  EXPECT_EQ(line, "echo first");
  ASSERT_TRUE(child.ReadLine(&line, kLimitMs));
  EXPECT_EQ(line, "echo second");
  child.CloseInput();
  // The end of the output after the child's own end, then its status.
  EXPECT_FALSE(child.ReadLine(&line, kLimitMs));
  EXPECT_EQ(child.Wait(kLimitMs), 7);
}

TEST(ChildProcess, RunToEndGivesTheStatusAndAMissingProgramAnError) {
  EXPECT_EQ(RunToEnd({SelfPath(), kEchoRole, "0"}, {}, kLimitMs), 0);
  EXPECT_EQ(RunToEnd({SelfPath(), kEchoRole, "3"}, {}, kLimitMs), 3);
  std::string error;
  EXPECT_EQ(RunToEnd({SelfPath() + ".missing"}, {}, kLimitMs, &error), -1);
  EXPECT_NE(error.find(".missing"), std::string::npos) << error;
}

TEST(ChildProcess, KillEndsAChildThatWouldNotEnd) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({SelfPath(), kEchoRole, "0"}));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, kLimitMs));
  // Its input stays open, so it would wait for ever.
  EXPECT_EQ(child.Wait(100), -1);
  EXPECT_FALSE(child.running());
}

TEST(ImServerProcess, StartsAnswersCommandsAndStopsWithStatusZero) {
  ImServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({}, &error)) << error;
  EXPECT_NE(server.vmtp_port(), 0);
  EXPECT_NE(server.http_port(), 0);
  EXPECT_GT(server.pid(), 0);
  std::string reply;
  EXPECT_TRUE(server.Command("page-size 10", &reply));
  EXPECT_EQ(reply, "ok page-size 10");
  EXPECT_FALSE(server.Command("no-such-switch", &reply));
  EXPECT_EQ(reply.rfind("error no-such-switch", 0), 0u) << reply;
  EXPECT_EQ(server.Stop(), 0);
  // Stopped: nothing more is sent, and a second stop has nothing to do.
  EXPECT_FALSE(server.Command("page-size 10"));
  EXPECT_EQ(server.Stop(), -1);
}

TEST(ImServerProcess, AMissingBinaryFailsWithItsPath) {
  ImServerProcess server;
  ImServerProcess::Options options;
  options.binary = "/no/such/imserver";
  std::string error;
  EXPECT_FALSE(server.Start(options, &error));
  EXPECT_NE(error.find("/no/such/imserver"), std::string::npos) << error;
  EXPECT_EQ(server.vmtp_port(), 0);
}

TEST(ImServerProcess, AServerThatEndsAtOnceIsReported) {
  ImServerProcess server;
  ImServerProcess::Options options;
  options.users_json = "not json";
  options.start_timeout_ms = kLimitMs;
  std::string error;
  EXPECT_FALSE(server.Start(options, &error));
  EXPECT_NE(error.find("did not report its ports"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumora::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == lumora::testing::kEchoRole) {
    return lumora::testing::EchoRole(std::atoi(argv[2]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
