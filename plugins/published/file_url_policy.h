#pragma once
// Which file: URLs the URL opener may hand to the desktop. The desktop's
// handler for a file is its type's default application, which for a
// program, a script or a launcher (.exe, .lnk, .desktop, an executable
// file) runs it, and a file on a remote share can be any of those. Such
// URLs are refused on every system.
//
// Threads: any thread.

#include <optional>
#include <string>

namespace lumora::plugins::published {

// Why `url` must not be opened, or nullopt when it may (URLs of other
// schemes always may, as far as this check goes). Looks at the disk: a
// symbolic link is judged by its target.
std::optional<std::string> FileUrlRefusal(const std::string& url);

}  // namespace lumora::plugins::published
