// What a child process is given beyond its arguments: its output in a file,
// a working folder, the test's descriptor as its 3, its death with the
// test; and waiting for it without killing it or stalling on its output.
// The children are this program again in a role (see main).
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_folder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoleFlag = "--child-role";
constexpr int kLimitMs = 30000;
constexpr int kFloodLines = 4000;  // 256 KiB, well past what a pipe holds

std::vector<std::string> Role(const std::string& name) { return {SelfPath(), kRoleFlag, name}; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the roles ------------------------------------------------------------

// Its working folder on standard output, then a line on standard error.
int ReportRole() {
  std::printf("cwd %s\n", fs::current_path().string().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "on stderr\n");
  return 0;
}

// Waits for the end of its input, then writes far more than a pipe holds.
int FloodRole() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  const std::string line(63, 'x');
  for (int i = 0; i < kFloodLines; ++i) std::printf("%s\n", line.c_str());
  return 3;
}

// Runs until it is killed, whatever happens to its input.
int LingerRole() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Starts a lingering child tied to itself, says its id, then waits to be
// killed.
int MiddleRole() {
  ChildProcess child;
  ChildOptions options;
  options.die_with_parent = true;
  std::string error;
  if (!child.Start(Role("linger"), {}, options, &error)) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("pid %ld\n", child.pid());
  std::fflush(stdout);
  return LingerRole();
}

#if !defined(_WIN32)
int ThirdRole() { return write(3, "three", 5) == 5 ? 0 : 1; }
#endif

// ---- the tests ------------------------------------------------------------

TEST(ChildOptions, OutputAndErrorGoToTheFileFromTheWorkingFolder) {
  TempFolder dir("child_options");
  ASSERT_TRUE(dir.valid());
  const std::string file = (fs::path(dir.path()) / "output.txt").string();
  const fs::path working = fs::path(dir.path()) / "work";
  fs::create_directory(working);
  std::ofstream(file) << "what an earlier run left, longer than what follows\n";

  ChildProcess child;
  ChildOptions options;
  options.output_file = file;
  options.working_folder = working.string();
  std::string error;
  ASSERT_TRUE(child.Start(Role("report"), {}, options, &error)) << error;
  std::string line;
  EXPECT_FALSE(child.ReadLine(&line, 100)) << "no pipe to read: " << line;
  ASSERT_EQ(child.Wait(kLimitMs), 0);

  const std::string output = ReadAll(file);
  std::istringstream lines(output);
  std::string cwd_line, err_line, rest;
  std::getline(lines, cwd_line);
  std::getline(lines, err_line);
  if (!err_line.empty() && err_line.back() == '\r') err_line.pop_back();
  EXPECT_FALSE(std::getline(lines, rest)) << output;
  ASSERT_EQ(cwd_line.rfind("cwd ", 0), 0u) << output;
  std::string cwd = cwd_line.substr(4);
  if (!cwd.empty() && cwd.back() == '\r') cwd.pop_back();
  EXPECT_TRUE(fs::equivalent(cwd, working)) << cwd << " is not " << working;
  EXPECT_EQ(err_line, "on stderr");
}

TEST(ChildOptions, AFileThatCannotBeWrittenIsAnError) {
  TempFolder dir("child_options");
  ChildProcess child;
  ChildOptions options;
  options.output_file = (fs::path(dir.path()) / "no-such-folder" / "output.txt").string();
  std::string error;
  EXPECT_FALSE(child.Start(Role("report"), {}, options, &error));
  EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
  EXPECT_FALSE(child.running());
}

#if defined(_WIN32)
TEST(ChildOptions, Descriptor3IsRefusedOnWindows) {
  ChildProcess child;
  ChildOptions options;
  options.descriptor_3 = 3;
  std::string error;
  EXPECT_FALSE(child.Start(Role("report"), {}, options, &error));
  EXPECT_NE(error.find("descriptor 3"), std::string::npos) << error;
  EXPECT_FALSE(child.running());
}
#else
TEST(ChildOptions, Descriptor3IsTheGivenOneAndOnlyTheChildHoldsIt) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ChildProcess child;
  ChildOptions options;
  options.descriptor_3 = fds[1];
  std::string error;
  const bool started = child.Start(Role("third"), {}, options, &error);
  close(fds[1]);
  ASSERT_TRUE(started) << error;
  // The end of the pipe comes once the child is gone: no copy of the write
  // end is left in this process.
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "three");
  EXPECT_EQ(child.Wait(kLimitMs), 0);
}
#endif

TEST(ChildWait, WaitForExitLeavesARunningChildRunning) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Role("flood")));
  // It cannot end before its input does.
  EXPECT_EQ(child.WaitForExit(50), std::nullopt);
  EXPECT_TRUE(child.running());
  child.CloseInput();
  EXPECT_EQ(child.WaitForExit(kLimitMs), 3);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.WaitForExit(0), std::nullopt) << "no child is left to wait for";
}

TEST(ChildWait, AChildWritingMoreThanAPipeHoldsEndsAndKeepsItsLines) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Role("flood")));
  child.CloseInput();
  EXPECT_EQ(child.Wait(kLimitMs), 3);
  int lines = 0;
  std::string line;
  while (child.ReadLine(&line, kLimitMs)) {
    if (line.size() == 63) ++lines;
  }
  EXPECT_EQ(lines, kFloodLines);
}

// True once the process `pid` has ended (a zombie nobody reaps has ended).
bool EndsWithin(long pid, int timeout_ms) {
#if defined(_WIN32)
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string text = ReadAll(stat);
    const std::size_t paren = text.rfind(')');
    if (text.empty() || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0)) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
}

void KillStray(long pid) {
#if defined(_WIN32)
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process != nullptr) {
    TerminateProcess(process, 137);
    CloseHandle(process);
  }
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

TEST(ChildOptions, AChildTiedToItsParentEndsWhenTheParentIsKilled) {
  ChildProcess middle;
  ASSERT_TRUE(middle.Start(Role("middle")));
  std::string line;
  ASSERT_TRUE(middle.ReadLine(&line, kLimitMs));
  ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
  const long grandchild = std::stol(line.substr(4));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(EndsWithin(grandchild, 0)) << "it lingers while its parent runs";
  middle.Kill();
  const bool ended = EndsWithin(grandchild, kLimitMs);
  EXPECT_TRUE(ended) << "the child outlived its parent";
  if (!ended) KillStray(grandchild);
}

}  // namespace
}  // namespace lumora::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == lumora::testing::kRoleFlag) {
    const std::string role = argv[2];
    if (role == "report") return lumora::testing::ReportRole();
    if (role == "flood") return lumora::testing::FloodRole();
    if (role == "linger") return lumora::testing::LingerRole();
    if (role == "middle") return lumora::testing::MiddleRole();
#if !defined(_WIN32)
    if (role == "third") return lumora::testing::ThirdRole();
#endif
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
