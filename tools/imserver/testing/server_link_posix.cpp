// The POSIX side of the server link: the server is a child with two pipes.
#include <filesystem>

#include "chatcore/platform/os_file.h"
#include "tools/imserver/testing/child_process.h"
#include "tools/imserver/testing/server_link.h"

namespace imserver::testing {

namespace {

// Owns the child and the folder with its users file for as long as the link lives.
class PipeLink final : public ServerLink {
 public:
  explicit PipeLink(std::string dir) : dir_(std::move(dir)) {}
  ~PipeLink() override {
    // The child goes first, so the folder is not removed while the server may still use it.
    child_.Kill();
    std::error_code ec;
    // With ec a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  ChildProcess& child() { return child_; }

  bool WriteLine(const std::string& line) override { return child_.WriteLine(line); }
  bool ReadLine(std::string* line, int timeout_ms) override {
    return child_.ReadLine(line, timeout_ms);
  }
  int Finish(int timeout_ms) override { return child_.Wait(timeout_ms); }
  long pid() const override { return child_.pid(); }

 private:
  std::string dir_;
  ChildProcess child_;
};

}  // namespace

std::unique_ptr<ServerLink> StartServerLink(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            const std::string& users_json, std::string* error) {
  const std::string dir = MakeTempDir("imserver_");
  if (dir.empty()) {
    *error = "cannot make a folder for the users file";
    return nullptr;
  }
  // From here the link owns the folder: each early return below destroys the link and so removes
  // the folder, even when no child has started.
  auto link = std::make_unique<PipeLink>(dir);
  const std::string users = dir + "/users.json";
  if (VeskCloud::os::WriteWholeFile(users, users_json) != 0) {
    *error = "cannot write the users file " + users;
    return nullptr;
  }
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // Appended last, after the caller's arguments, so --users and its path stay side by side.
  argv.insert(argv.end(), {"--users", users});
  if (!link->child().Start(argv, {}, error)) return nullptr;
  return link;
}

}  // namespace imserver::testing
