// The platform object's shared parts: the base slots, the desktop logic both
// systems use, and the process-wide object.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "chatcore/platform/log.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {

namespace os = VeskCloud::os;

// Kept as printed: both texts name the Windows platform object on every
// system.
constexpr char kPlatformLogTag[] = "platform_windows";
constexpr char kFileOpenFailedLine[] = "Platform_Windows,file open failed:%s\n";

// ---- Platform: the slots that do the same everywhere ----

Platform::~Platform() = default;

void Platform::preInit() {}

void Platform::init(const std::string& appKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  appKey_ = appKey;
}

void Platform::setCurrentUser(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  userId_ = userId;
}

std::string Platform::getClientName() { return kClientName; }

std::string Platform::getRootFolder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rootFolder_;
}

// Takes no lock here: getRootFolder locks mutex_ itself, and a std::mutex must not be locked twice
// by one thread.
std::string Platform::getDataFolder() { return getRootFolder(); }

// Leaves the caller's strings as they were, so false means no value was supplied.
bool Platform::getDeviceInfo(std::string&, std::string&, std::string&, std::string&, std::string&) {
  return false;
}

void Platform::runEvent(std::unique_ptr<MainLoopRunnable> event) {
  // A null event is ignored.
  if (event) event->run();
}

void Platform::addNetworkListener(NetworkListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  networkListeners_.push_back(listener);
}

void Platform::removeNetworkListener(NetworkListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erases every match, so a listener added twice is gone after one removal, and one that was not
  // added is no error. The lists hold plain pointers and free nothing.
  std::erase(networkListeners_, listener);
}

void Platform::addApplicationListener(ApplicationListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  applicationListeners_.push_back(listener);
}

void Platform::removeApplicationListener(ApplicationListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(applicationListeners_, listener);
}

void Platform::storeValue(const std::string&, const std::string&) {}
std::string Platform::readStoredValue(const std::string&) { return {}; }
void Platform::onEnterBackground() {}
void Platform::onEnterForeground() {}
std::vector<std::uint8_t> Platform::imageThumbnail(const std::string&) { return {}; }
std::vector<std::uint8_t> Platform::videoThumbnail(const std::string&) { return {}; }
std::vector<std::uint8_t> Platform::mediaThumbnail(const std::string&) { return {}; }

// ---- Helpers ----

std::string DataRoot() {
  for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
    std::string value = os::GetEnvOr(name, "");
    // A variable set to an empty string counts the same as an unset one.
    if (!value.empty()) return value;
  }
  const std::string home = os::GetEnvOr("HOME", "");
  if (!home.empty()) return home + "/.local/share";
  const std::string tmp = os::GetEnvOr("TMPDIR", "");
  if (!tmp.empty()) return tmp;
  return "/tmp";
}

std::string WindowsDataRoot() {
  for (const char* name : {"APPDATA", "HOMEPATH", "USERPROFILE", "TEMP", "TMP"}) {
    std::string value = os::GetEnvOr(name, "");
    if (!value.empty()) return value;
  }
  return {};
}

namespace {

// A drive name ("C:") always exists and cannot be made.
bool IsDriveName(const std::string& component) {
  return component.size() == 2 && component[1] == ':';
}

}  // namespace

bool CreateFolders(const std::string& path, char separator) {
  // Refused paths fail before any folder is made, and without a printed line.
  if (path.empty() || path.size() > kMaxCreatablePath) return false;
  // Windows takes either separator; POSIX only its own.
  auto ends_component = [separator](char c) {
    return c == separator || (separator == '\\' && c == '/');
  };
  // Grows the prefix to each separator: "/a/b" gives "/a" at 2 and "/a/b" at 4. Starting at 1
  // keeps a leading separator from producing an empty component.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // The position one past the end closes the last component when the path has no trailing
    // separator. Testing it first also keeps path[pos] within the text.
    if (pos != path.size() && !ends_component(path[pos])) continue;
    const std::string component = path.substr(0, pos);
    if (separator == '\\' && IsDriveName(component)) continue;
    if (os::PathExists(component)) continue;
    const int error = os::MakeDir(component);
    // EEXIST means the folder appeared between the PathExists check and MakeDir, for example from
    // another thread, so the walk goes on.
    if (error != 0 && error != EEXIST) {
      std::printf("create directory error,%s,%s\n", component.c_str(),
                  os::FileErrorText(error).c_str());
      return false;
    }
  }
  // An existing plain file also passes the PathExists check above, so only this last test tells
  // whether the path really is a folder.
  return os::IsDirectory(path);
}

std::string LogTimeStamp() {
  const std::tm local = os::LocalTimeNow();
  char text[32];
  // tm_mon counts from 0, hence the + 1: 5 March, 14:07:09 gives "03-05-14-07-09". The year is
  // left out.
  std::snprintf(text, sizeof text, "%02d-%02d-%02d-%02d-%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// ---- DesktopPlatform ----

DesktopPlatform::DesktopPlatform(char separator) : separator_(separator) {}

DesktopPlatform::~DesktopPlatform() {
  std::lock_guard<std::mutex> lock(logMutex_);
  if (logFile_) std::fclose(logFile_);
}

void DesktopPlatform::init(const std::string& appKey) {
  const std::string root = rootFolderFromEnvironment();
  {
    // Held only for the two writes, so folder creation and logging below run with mutex_ free.
    std::lock_guard<std::mutex> lock(mutex_);
    appKey_ = appKey;
    rootFolder_ = root;
  }
  // A failure is logged but does not end init. It is logged before logMutex_ is taken, because Log
  // can lead to writeLog, which locks that same mutex.
  if (!CreateFolders(root, separator_)) Log(kLogError, kPlatformLogTag, "failed to create path");

  const std::string path = root + "qxlog" + LogTimeStamp();
  std::lock_guard<std::mutex> lock(logMutex_);
  // A repeated init closes the earlier file first, so its handle is not leaked.
  if (logFile_) std::fclose(logFile_);
  // Emptied now, then always appended to, so the size check sees every byte.
  logFile_ = os::OpenEmptiedForAppend(path);
  // If the open failed, logFile_ is null and the path stays empty; writeLog then prints to the
  // console only.
  logPath_ = logFile_ ? path : std::string();
}

void DesktopPlatform::setCurrentUser(const std::string& userId) {
  Platform::setCurrentUser(userId);
  // Runs after the base call has stored the user and released mutex_, since getUserFolder locks it
  // again. The root and app key come from init, so init has to run first.
  CreateFolders(getUserFolder() + separator_ + "media", separator_);
}

bool DesktopPlatform::readFile(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::string native = nativePath(path);
  std::FILE* file = std::fopen(native.c_str(), "rb");
  if (!file) {
    // Prints the path as the caller gave it, not the converted one.
    std::printf(kFileOpenFailedLine, path.c_str());
    return false;
  }
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  // Drops a partly read file, so a caller never gets truncated content along with false.
  if (!ok) out.clear();
  return ok;
}

void DesktopPlatform::writeLog(int, const char* tag, const char* text) {
  std::printf("tag:%s,msg:%s\n", tag, text);
  // Covers the size check, the write and the flush together, so lines from several threads do not
  // mix in the file. The console line above is printed outside this lock.
  std::lock_guard<std::mutex> lock(logMutex_);
  if (!logFile_) return;
  const std::int64_t size = os::OpenFileSize(logFile_);
  // Checked before the write: a file of exactly 5242880 bytes still takes one more line, so the
  // file can pass the cap by one line's length.
  if (size > kMaxLogFileSize) {
    std::printf("log size:%u >= 5 M\n", static_cast<unsigned>(size));
    return;
  }
  std::fprintf(logFile_, "%s:%s,%s\n", LogTimeStamp().c_str(), tag, text);
  // Hands the line to the system at once, so it is not lost in the stdio buffer if the process
  // dies.
  std::fflush(logFile_);
}

std::string DesktopPlatform::getUserFolder() {
  std::string root, appKey, userId;
  {
    // Copies all three under one lock so they belong together, and frees mutex_ before the Log
    // call.
    std::lock_guard<std::mutex> lock(mutex_);
    root = rootFolder_;
    appKey = appKey_;
    userId = userId_;
  }
  // Only a warning: the path is still built. With app key "key" and no user it is the root
  // followed by "key" and a separator.
  if (appKey.empty() || userId.empty()) Log(kLogWarning, "Windows", "appKey or userId is empty");
  return root + appKey + separator_ + userId;
}

std::string DesktopPlatform::nativePath(const std::string& path) {
  std::string native = path;
  // With '/' as the separator, "a\b/c" becomes "a/b/c".
  std::replace(native.begin(), native.end(), separator_ == '/' ? '\\' : '/', separator_);
  return native;
}

std::string DesktopPlatform::logFilePath() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return logPath_;
}

// ---- The process-wide object ----

namespace {
// Not owned; null selects the default object.
std::atomic<Platform*> g_override{nullptr};
}  // namespace

Platform& GetPlatform() {
  // The acquire load pairs with the release store in SetPlatformForTesting, so a thread that sees
  // the pointer also sees the object as it was built before the store.
  if (Platform* p = g_override.load(std::memory_order_acquire)) return *p;
  // Leaked on purpose: the library logs until the process ends.
  static SystemPlatform* instance = new SystemPlatform();
  return *instance;
}

void SetPlatformForTesting(Platform* platform) {
  g_override.store(platform, std::memory_order_release);
}

}  // namespace VeskIM
