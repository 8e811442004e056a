/*
 * Caches the link-resolved path of the running program and derives its folder from it.
 */
#include "base/executable_path.h"

#include <mutex>
#include <optional>

namespace deskhost::internal {

Result<std::string> ResolvedExecutablePath() {
  static std::mutex mu;
  static std::optional<std::string> cached;  // guarded by mu
  // Held during the lookup too, so simultaneous first callers wait for one result. A failure is
  // not cached, and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  if (cached) return *cached;
  Result<std::string> raw = ExecutablePath();
  if (!raw.ok()) return raw.error();
  Result<std::string> resolved = EvalSymlinks(raw.value());
  if (!resolved.ok()) return resolved.error();
  cached = resolved.value();
  return *cached;
}

Result<std::string> ExecutableDir() {
  Result<std::string> path = ResolvedExecutablePath();
  if (!path.ok()) return path.error();
  const std::string& p = path.value();
  // "/opt/app/host" gives "/opt/app", while "/host" gives "/" and not an empty string.
  const size_t slash = p.find_last_of("/\\");
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  // A drive's root keeps its separator: "C:" alone names another folder.
  if (p[slash - 1] == ':') return p.substr(0, slash + 1);
  return p.substr(0, slash);
}

}  // namespace deskhost::internal
