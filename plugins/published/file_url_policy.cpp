#include "plugins/published/file_url_policy.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "base/win_text.h"
#elif defined(__linux__)
#include <sys/vfs.h>
#endif

namespace lumora::plugins::published {

namespace fs = std::filesystem;

namespace {

// Endings of files that the desktops run, or that tell them what to run,
// rather than show: programs, installers, scripts, shortcuts and launchers.
const std::set<std::string>& ProgramEndings() {
  static const std::set<std::string> endings = {
      "app",     "appimage", "application", "appref-ms", "bash", "bat",    "bin",  "cmd", "com",
      "command", "cpl",      "csh",         "desktop",   "exe",  "gadget", "hta",  "inf", "ins",
      "isp",     "jar",      "js",          "jse",       "ksh",  "lnk",    "msc",  "msi", "msp",
      "mst",     "pif",      "pl",          "ps1",       "psc1", "psm1",   "py",   "pyw", "rb",
      "reg",     "run",      "scf",         "scr",       "sct",  "sh",     "shb",  "url", "vb",
      "vbe",     "vbs",      "ws",          "wsc",       "wsf",  "wsh",    "xbap", "zsh",
  };
  return endings;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; nullopt for a broken sequence or a NUL byte.
std::optional<std::string> PercentDecode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// The file name's ending as the desktops see it: lower case, with the
// trailing dots and spaces that Windows ignores taken off.
std::string Ending(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
}

bool IsRemoteFolder(const std::string& path) {
#if defined(_WIN32)
  // A drive letter that maps a network share.
  if (path.size() >= 2 && path[1] == ':') {
    const std::wstring root = deskhost::win::WideFromUtf8(path.substr(0, 2) + "\\");
    return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
  }
  return false;
#elif defined(__linux__)
  // Network file systems mounted into the tree.
  constexpr long kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
  fs::path probe(path);
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  struct statfs info {};
  if (probe.empty() || ::statfs(probe.c_str(), &info) != 0) return false;
  const long type = static_cast<long>(info.f_type);
  return type == kNfs || type == kSmb || type == kCifs || type == kSmb2;
#else
  (void)path;
  return false;
#endif
}

// Why the local file at `path` must not be opened, judged by its name and,
// when it exists, by what it is.
std::optional<std::string> LocalFileRefusal(const std::string& path) {
  if (ProgramEndings().count(Ending(path)) != 0) return "names a program or launcher";
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;  // nothing there to run
  const std::string target = resolved.generic_string();
  if (target.rfind("//", 0) == 0) return "names a remote share";
  if (ProgramEndings().count(Ending(target)) != 0) return "names a program or launcher";
  if (IsRemoteFolder(resolved.string())) return "names a remote share";
#if !defined(_WIN32)
  const fs::file_status status = fs::status(resolved, ec);
  if (!ec && fs::is_regular_file(status)) {
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & exec) != fs::perms::none) return "names an executable file";
  }
#endif
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FileUrlRefusal(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || Lower(url.substr(0, colon)) != "file") return std::nullopt;
  std::string rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::replace(rest.begin(), rest.end(), '\\', '/');

  std::string path = rest;
  if (rest.rfind("//", 0) == 0) {
    const size_t slash = rest.find('/', 2);
    const std::string host = Lower(rest.substr(2, slash == std::string::npos ? slash : slash - 2));
    if (!host.empty() && host != "localhost") return "file URL names a remote share";
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  std::optional<std::string> decoded = PercentDecode(path);
  if (!decoded.has_value()) return "file URL is malformed";
  path = *decoded;
  std::replace(path.begin(), path.end(), '\\', '/');
  // Two leading slashes, however spelled, reach a server (\\server\share,
  // \\?\UNC\...).
  if (path.rfind("//", 0) == 0) return "file URL names a remote share";
  // "/C:/x" is the drive path "C:/x".
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) &&
      path[2] == ':') {
    path = path.substr(1);
  }
#if defined(_WIN32)
  // A colon past the drive names an alternate stream there, which can hide
  // a program behind any name.
  if (path.find(':', path.size() >= 2 && path[1] == ':' ? 2 : 0) != std::string::npos)
    return "file URL names a program or launcher";
#endif
  if (std::optional<std::string> why = LocalFileRefusal(path)) return "file URL " + *why;
  return std::nullopt;
}

}  // namespace lumora::plugins::published
