// What the stand-ins' and the bridges' tests need of the operating system,
// with one POSIX side (platform_posix.cpp) and one Windows side
// (platform_windows.cpp).
// Threads: ExportedNames and RunCommand from any thread; the environment functions only
// while no other thread reads the environment.
#ifndef STANDIN_RTC_SDK_TESTING_PLATFORM_H_
#define STANDIN_RTC_SDK_TESTING_PLATFORM_H_

#include <set>
#include <string>

namespace standin::testing {

// Every name the shared library at `path` exports (its dynamic symbols on
// Linux, its export table on Windows, where the library must already be
// loaded by the test). False with `error` set when it cannot be read.
bool ExportedNames(const std::string& path, std::set<std::string>* names, std::string* error);

// Where exports also carry ordinals (Windows): the ordinal of `name` in the
// loaded library at `path`, and the ordinals by which the loaded library at
// `path` imports from the library named `from` (a file name). False where
// there are no ordinals or the name or import is not there.
bool ExportOrdinal(const std::string& path, const std::string& name, int* ordinal);
bool OrdinalImports(const std::string& path, const std::string& from, std::set<int>* ordinals);

void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// This process's id, for names that must not collide with a parallel run.
long ProcessId();

// Runs `command` through the shell; its exit status (-1 when it could not
// run or did not exit normally), with its standard output in `output`.
int RunCommand(const std::string& command, std::string* output);

// Whether stream sockets with a path exist here (the engine's control
// channel can then be a socket file).
bool UnixSocketsAvailable();
// Binds a Unix socket at `path` and closes it, leaving the file behind as a
// program that ended would. False where there are no Unix sockets.
bool LeaveStaleUnixSocket(const std::string& path);

}  // namespace standin::testing

#endif
