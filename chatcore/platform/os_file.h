// Files and folders. One header for every platform; the POSIX side lives in
// os_file_posix.cpp. Paths are UTF-8. Errors are the platform's error number
// (errno on POSIX); 0 means success. All functions are thread-safe; two
// writers of the same path race as they would with the raw calls.
#pragma once

#include <string>

namespace VeskCloud::os {

// Reads the whole file into *content (binary).
int ReadWholeFile(const std::string& path, std::string* content);

// Creates or truncates `path` and writes `content` (binary).
int WriteWholeFile(const std::string& path, const std::string& content);

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see either the old or the new file and
// never a half-written one.
int ReplaceFileAtomically(const std::string& path, const std::string& content);

// Creates `path` and every missing parent folder; an existing folder is
// success.
int MakeDirs(const std::string& path);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Removes a file; a missing file is success.
int RemoveFile(const std::string& path);

// Joins a folder and a name with one separator.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace VeskCloud::os
