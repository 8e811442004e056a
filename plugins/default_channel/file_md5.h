// MD5 digests of whole files, read in fixed-size pieces so that a file of
// any size is digested in bounded memory.
#pragma once

#include <string>

#include "base/error.h"

namespace lumora::plugins::default_channel {

// The digest of the file at `path` as 32 lower-case hexadecimal digits. On
// failure the error's text is the system's text for the open or read error.
// Any thread.
deskhost::Result<std::string> FileMd5Hex(const std::string& path);

}  // namespace lumora::plugins::default_channel
