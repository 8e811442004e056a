#include "host_services/crash_spool.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace deskhost::host_services {

Status AppendToSpool(const std::string& path, const std::vector<std::string>& events) {
  std::error_code ec;
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return Error("crash spool: create " + p.parent_path().string() + ": " + ec.message());
  std::string lines;
  for (const std::string& e : events) {
    lines += e;
    lines += '\n';
  }
  std::ofstream out(p, std::ios::binary | std::ios::app);
  if (!out) return Error("crash spool: open " + path + ": " + std::strerror(errno));
  out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  out.flush();
  if (!out) return Error("crash spool: write " + path + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace deskhost::host_services
