/*
 * Tries environment variables in a fixed order; the helper turns an unset one into an empty
 * string, so unset and empty alike fall through to the next.
 */
#include <cstdlib>

#include "host_services/data_folder.h"

namespace deskhost::host_services {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string DataFolder() {
  if (std::string v = Env("APPDATA"); !v.empty()) return v;
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty()) return v;
  // HOME=/home/u gives /home/u/.local/share; the folder is not created here.
  if (std::string v = Env("HOME"); !v.empty()) return v + "/.local/share";
  if (std::string v = Env("TMPDIR"); !v.empty()) return v;
  return "/tmp";
}

}  // namespace deskhost::host_services
