/*
 * Runs the lumora program in a throwaway folder and drives it from a test. The constructor lays
 * out the folder, Start launches the program with its output sent to a file, and the first Command
 * connects to its control socket, so Start must come first. Send, Entries and SentOn are built on
 * Command, which writes one JSON line and reads one back; WindowId and CloseWindow go through the
 * X display instead. Helper failures are reported to GoogleTest and a harmless value is returned,
 * so a test carries on unless it asserts.
 */
#include "tests/host_harness.h"

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace hosttest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The dist folder of this build (lumora, the engine library, assets).
fs::path distDir() { return fs::path(LUMORA_DIST_DIR); }

// A file that cannot be opened reads as empty text, so Output() before the program has written
// anything gives "".
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Without a display every gui test would fail on its own in a different way;
// this stops the run first with one message saying why.
class DisplayCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display != nullptr && display[0] != '\0')
        << "no display: DISPLAY is not set (scripts/test starts Xvfb; source scripts/env.sh and "
           "call start_xvfb to run these tests by hand)";
    const std::string d(display);
    // Only a local display has a socket file to look for; one with a host name before the colon is
    // accepted unchecked.
    if (d[0] == ':') {
      // ":99.0" has its dot at 3, so two characters from index 1 give "99". With no dot the count
      // is huge and substr stops at the end of the string.
      const std::string number = d.substr(1, d.find('.') - 1);
      const fs::path socket = fs::path("/tmp/.X11-unix") / ("X" + number);
      ASSERT_TRUE(fs::exists(socket))
          << "no display: DISPLAY=" << d << " but no X server at " << socket.string();
    }
  }
};

// The initializer registers the check before main runs; the variable exists only for that.
// GoogleTest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const kDisplayCheck =
    ::testing::AddGlobalTestEnvironment(new DisplayCheck);

}  // namespace

// The reference points into `object`, so the document behind it must outlive the use. A missing
// member fails the test and yields a shared null that stays valid.
const rapidjson::Value& Member(const rapidjson::Value& object, const char* name) {
  static const rapidjson::Value kNull;
  if (!object.IsObject()) {
    ADD_FAILURE() << "expected a JSON object with member \"" << name << "\", got "
                  << Compact(object);
    return kNull;
  }
  auto it = object.FindMember(name);
  if (it == object.MemberEnd()) {
    ADD_FAILURE() << "JSON object has no member \"" << name << "\": " << Compact(object);
    return kNull;
  }
  return it->value;
}

// Members keep their order and no spaces are added, so tests can compare whole replies as text.
std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return buffer.GetString();
}

// Returns standard output only and drops the exit status: a command that fails silently looks the
// same as one that printed nothing.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

void ParkPointer() { Shell("xdotool mousemove 1270 1010 2>&1"); }

HostProcess::HostProcess(Icon icon, Assets assets) {
  static int counter = 0;
  // The process id separates test programs running at once, the counter separates cases within
  // one. A folder left by an earlier process with the same id is cleared first.
  root_ = fs::temp_directory_path() /
          ("lumora_host_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
  fs::remove_all(root_);
  dist_ = root_ / "dist";
  appdata_ = root_ / "appdata";
  socket_ = root_ / "engine.sock";
  output_ = root_ / "output.txt";
  fs::create_directories(dist_ / "assets");
  fs::create_directories(appdata_);

  const fs::path src = distDir();
  // Copied, not linked as the libraries are, so the executable's resolved path lies in this case's
  // own folder, where tests put further libraries.
  fs::copy_file(src / "lumora", dist_ / "lumora");
  fs::create_symlink(src / "libflutter_engine.so", dist_ / "libflutter_engine.so");
  // Web views and the file chooser load it from the program's folder.
  fs::create_symlink(src / "liblumora_desktop_gtk.so", dist_ / "liblumora_desktop_gtk.so");
  if (fs::exists(src / "icudtl.dat")) fs::create_symlink(src / "icudtl.dat", dist_ / "icudtl.dat");
  if (assets == Assets::kPresent) {
    if (fs::exists(src / "flutter_assets")) {
      fs::create_directory_symlink(src / "flutter_assets", dist_ / "flutter_assets");
    } else {
      fs::create_directories(dist_ / "flutter_assets");
    }
  }
  switch (icon) {
    case Icon::kGood:
      fs::copy_file(src / "assets" / "icon.png", dist_ / "assets" / "icon.png");
      break;
    case Icon::kMissing:
      break;
    case Icon::kJpeg:
      // The "jpeg:" prefix sets the format despite the .png name, giving a file whose content
      // contradicts its extension.
      Shell("convert -size 16x16 xc:red 'jpeg:" + (dist_ / "assets" / "icon.png").string() + "'");
      break;
  }
}

HostProcess::~HostProcess() {
  if (fd_ >= 0) ::close(fd_);
  // The program is killed before its folder goes, so it cannot write there during the removal. The
  // error_code form keeps the destructor from throwing.
  child_.Kill();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void HostProcess::Start(const std::vector<std::pair<std::string, std::string>>& env) {
  // The test's own folder unless `env` names another; the control socket is
  // always this one's, whatever `env` says.
  lumora::testing::EnvOverrides vars = {{"APPDATA", appdata_.string()}};
  vars.insert(vars.end(), env.begin(), env.end());
  vars.emplace_back("LUMORA_ENGINE_CONTROL", socket_.string());
  lumora::testing::ChildOptions options;
  options.output_file = output_.string();
  options.working_folder = root_.string();
  // A test that aborts never leaves the program running.
  options.die_with_parent = true;
  // Forgets the status of an earlier run, which WaitExit would otherwise return for this one.
  exitStatus_.reset();
  const std::string program = (dist_ / "lumora").string();
  std::string error;
  if (!child_.Start({program}, vars, options, &error)) {
    FAIL() << "cannot start " << program << ": " << error;
  }
}

std::optional<int> HostProcess::WaitExit(std::chrono::milliseconds timeout) {
  // The status is remembered once obtained, so a test may ask again after the program has gone.
  if (exitStatus_) return exitStatus_;
  if (!child_.running()) {
    // Never started: reading that as an exit (of any status) would let a
    // test pass that never ran the program.
    ADD_FAILURE() << "WaitExit: the program was not started";
    return std::nullopt;
  }
  exitStatus_ = child_.WaitForExit(static_cast<int>(timeout.count()));
  return exitStatus_;
}

std::string HostProcess::Output() const { return readFile(output_); }

std::vector<std::string> HostProcess::OutputLines() const {
  std::vector<std::string> lines;
  std::stringstream s(Output());
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// Rereads the whole output each round and looks before checking the time, so even a zero timeout
// gets one look.
bool HostProcess::WaitOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Output().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sends one command and blocks for its one-line answer. On failure it returns an empty object, so
// callers can look up members without checking the type.
rapidjson::Document HostProcess::Command(const std::string& json) {
  rapidjson::Document doc;
  if (fd_ < 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      // The program may not be listening yet, so attempts repeat for 10 s, each on a fresh socket.
      // Resetting fd_ to -1 keeps the destructor off a closed descriptor and lets a later call try
      // again.
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no control socket at " << socket_ << "; output:\n" << Output();
        doc.SetObject();
        return doc;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::string line = json + "\n";
  // MSG_NOSIGNAL turns a dead program into a test failure; a plain write would raise SIGPIPE and
  // end the whole test process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "control command not sent";
  }
  while (pending_.find('\n') == std::string::npos) {
    std::array<char, 65536> buf;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ADD_FAILURE() << "control socket closed";
      doc.SetObject();
      return doc;
    }
    pending_.append(buf.data(), static_cast<size_t>(n));
  }
  // A read may end mid-line or run past it. With `{"ok":true}` and a newline buffered, `end` is
  // 11: eleven characters are the answer, twelve are erased, and the rest stays for the next call.
  const size_t end = pending_.find('\n');
  const std::string answer = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  doc.Parse(answer.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "bad control answer: " << answer;
    doc.SetObject();
  }
  return doc;
}

// The wait's answer is ignored, so after 5 s the caller gets whatever was recorded, perhaps fewer
// than `count` entries.
rapidjson::Document HostProcess::Entries(const std::string& type, size_t count) {
  (void)Command(R"({"cmd":"wait","type":")" + type + R"(","count":)" + std::to_string(count) +
                R"(,"timeout_ms":5000})");
  rapidjson::Document doc = Command(R"({"cmd":"transcript","type":")" + type + R"("})");
  rapidjson::Document entries;
  if (doc.IsObject() && doc.HasMember("entries") && doc["entries"].IsArray()) {
    // Copied into the result's own allocator, because the values in `doc` die with it on return.
    entries.CopyFrom(doc["entries"], entries.GetAllocator());
  } else {
    entries.SetArray();
  }
  return entries;
}

// `argsJson` is pasted in as it stands, so it must be valid JSON: "null" for no arguments, and a
// string brings its own quotes.
std::string HostProcess::Send(const std::string& channel, const std::string& method,
                              const std::string& argsJson) {
  auto reply = Command(R"({"cmd":"send","channel":")" + channel + R"(","method":")" + method +
                       R"(","args":)" + argsJson + "}");
  EXPECT_TRUE(Member(reply, "ok").IsTrue()) << Compact(reply) << Output();
  return reply.HasMember("reply") ? Compact(reply["reply"]) : Compact(reply);
}

std::vector<std::string> HostProcess::SentOn(const std::string& channel, size_t count,
                                             std::chrono::milliseconds timeout) {
  (void)Command(R"({"cmd":"wait","type":"message","channel":")" + channel + R"(","count":)" +
                std::to_string(count) + R"(,"timeout_ms":)" + std::to_string(timeout.count()) +
                "}");
  auto doc = Command(R"({"cmd":"transcript","type":"message","channel":")" + channel + R"("})");
  std::vector<std::string> out;
  const rapidjson::Value& entries = Member(doc, "entries");
  // Member has already failed the test if "entries" is missing; its null ends up here as an empty
  // list.
  if (!entries.IsArray()) return out;
  for (const auto& e : entries.GetArray()) out.push_back(Compact(Member(e, "decoded")));
  return out;
}

unsigned long HostProcess::WindowId() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out =
        Shell("xdotool search --onlyvisible --pid " + std::to_string(pid()) + " 2>/dev/null");
    // xdotool prints one id per line and stoul stops at the first line's end, so the first window
    // listed wins.
    if (!out.empty()) return std::stoul(out);
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no window of the program appeared; output:\n" << Output();
  return 0;
}

void HostProcess::CloseWindow() { CloseWindow(WindowId()); }

// Takes an id so that a test can close a window it looked up earlier, before another window of the
// program appeared.
void HostProcess::CloseWindow(unsigned long id) {
  EXPECT_EQ(std::system((std::string(HOST_CLOSE_WINDOW) + " " + std::to_string(id)).c_str()), 0);
}

}  // namespace hosttest
