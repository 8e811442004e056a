// Files and folders. One header for every platform; the sides live in
// os_file_posix.cpp and os_file_win.cpp. Paths are UTF-8 on POSIX and the
// system code page on Windows, where "/" and "\\" both separate folders.
// Errors are C library error numbers (errno values, on Windows too); 0 means
// success. All functions are thread-safe; two writers of the same path race
// as they would with the raw calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace VeskCloud::os {

// The separator this system writes into the paths it builds.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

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

// Creates the one folder `path` (its parent must exist); EEXIST when
// something is already there.
int MakeDir(const std::string& path);

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Removes a file; a missing file is success.
int RemoveFile(const std::string& path);

// Joins a folder and a name with one separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// Text of a file error number, as strerror gives it.
std::string FileErrorText(int error);

// Opens `path` emptied, for appending in binary mode: every write lands at
// the end, so the file's size always counts every byte written. Null on
// failure. The handle is not inherited by child processes.
std::FILE* OpenEmptiedForAppend(const std::string& path);

// Size in bytes of an open file (written data flushed first by the caller),
// or -1.
std::int64_t OpenFileSize(std::FILE* file);

}  // namespace VeskCloud::os
