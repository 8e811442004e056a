// The POSIX side of the server link: the server is a child with two pipes.
#include <fstream>

#include "testing/child_process.h"
#include "testing/server_link.h"
#include "testing/temp_folder.h"

namespace lumora::testing {

namespace {

class PipeLink final : public ServerLink {
 public:
  // Ends the server before either member is destroyed, so it is not left running when its folder
  // goes.
  ~PipeLink() override { child_.Kill(); }
  const TempFolder& folder() const { return folder_; }
  ChildProcess& child() { return child_; }

  bool WriteLine(const std::string& line) override { return child_.WriteLine(line); }
  bool ReadLine(std::string* line, int timeout_ms) override {
    return child_.ReadLine(line, timeout_ms);
  }
  int Finish(int timeout_ms) override { return child_.Wait(timeout_ms); }
  long pid() const override { return child_.pid(); }

 private:
  // Declared before child_ and so destroyed after it: the folder with the users file outlasts the
  // process that reads it.
  TempFolder folder_{"imserver"};
  ChildProcess child_;
};

}  // namespace

std::unique_ptr<ServerLink> StartServerLink(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            const std::string& users_json, std::string* error) {
  // Owns the folder and the child from here on, so each early return below cleans up through its
  // destructor.
  auto link = std::make_unique<PipeLink>();
  if (!link->folder().valid()) {
    *error = "cannot make a folder for the users file";
    return nullptr;
  }
  const std::string users = link->folder().path() + "/users.json";
  std::ofstream out(users, std::ios::binary | std::ios::trunc);
  // The stream is still open when the server starts, so the text must be flushed first. The flush
  // also brings out a failed write here, before the server could read a cut-off file.
  if (!(out << users_json) || !out.flush()) {
    *error = "cannot write the users file " + users;
    return nullptr;
  }
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // The users file comes after the caller's arguments, as the header promises.
  argv.insert(argv.end(), {"--users", users});
  if (!link->child().Start(argv, {}, error)) return nullptr;
  return link;
}

}  // namespace lumora::testing
