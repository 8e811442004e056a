#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {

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

std::string Platform::getDataFolder() { return getRootFolder(); }

bool Platform::getDeviceInfo(std::string&, std::string&, std::string&, std::string&, std::string&) {
  return false;
}

void Platform::runEvent(MainLoopRunnable* event) {
  if (event) event->run();
}

void Platform::unused8() {}

void Platform::addNetworkListener(NetworkListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  networkListeners_.push_back(listener);
}

void Platform::removeNetworkListener(NetworkListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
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

void Platform::unused13() {}
void Platform::storeValue(const std::string&, const std::string&) {}
std::string Platform::readStoredValue(const std::string&) { return {}; }
int Platform::unused16() { return 0; }
void Platform::onEnterBackground() {}
void Platform::onEnterForeground() {}
std::vector<std::uint8_t> Platform::imageThumbnail(const std::string&) { return {}; }
std::vector<std::uint8_t> Platform::videoThumbnail(const std::string&) { return {}; }
std::vector<std::uint8_t> Platform::mediaThumbnail(const std::string&) { return {}; }
void Platform::unused23() {}
void Platform::unused24() {}

// ---- Helpers ----

std::string DataRoot() {
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
    std::string value = env(name);
    if (!value.empty()) return value;
  }
  const std::string home = env("HOME");
  if (!home.empty()) return home + "/.local/share";
  const std::string tmp = env("TMPDIR");
  if (!tmp.empty()) return tmp;
  return "/tmp";
}

bool CreateFolders(const std::string& path) {
  if (path.empty() || path.size() > kMaxCreatablePath) return false;
  struct stat st;
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string component = path.substr(0, pos);
    if (::stat(component.c_str(), &st) == 0) continue;
    if (::mkdir(component.c_str(), 0755) != 0 && errno != EEXIST) {
      std::printf("create directory error,%s,%s\n", component.c_str(), std::strerror(errno));
      return false;
    }
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LogTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%02d-%02d-%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// ---- Platform_Posix ----

Platform_Posix::Platform_Posix() = default;

Platform_Posix::~Platform_Posix() {
  std::lock_guard<std::mutex> lock(logMutex_);
  if (logFile_) std::fclose(logFile_);
}

void Platform_Posix::init(const std::string& appKey) {
  std::string root = DataRoot();
  if (root.back() != '/') root += '/';
  root += "VeskCloud/";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    appKey_ = appKey;
    rootFolder_ = root;
  }
  if (!CreateFolders(root)) Log(kLogError, "platform_windows", "failed to create path");

  const std::string path = root + "qxlog" + LogTimeStamp();
  std::lock_guard<std::mutex> lock(logMutex_);
  if (logFile_) std::fclose(logFile_);
  // Emptied now, then always appended to, so the size check sees every byte.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  logFile_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!logFile_ && fd >= 0) ::close(fd);
  logPath_ = logFile_ ? path : std::string();
}

void Platform_Posix::setCurrentUser(const std::string& userId) {
  Platform::setCurrentUser(userId);
  CreateFolders(getUserFolder() + "/media");
}

bool Platform_Posix::readFile(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::string native = nativePath(path);
  std::FILE* file = std::fopen(native.c_str(), "rb");
  if (!file) {
    std::printf("Platform_Windows,file open failed:%s\n", path.c_str());
    return false;
  }
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  if (!ok) out.clear();
  return ok;
}

void Platform_Posix::writeLog(int, const char* tag, const char* text) {
  std::printf("tag:%s,msg:%s\n", tag, text);
  std::lock_guard<std::mutex> lock(logMutex_);
  if (!logFile_) return;
  struct stat st;
  if (::fstat(fileno(logFile_), &st) == 0 && st.st_size > kMaxLogFileSize) {
    std::printf("log size:%u >= 5 M\n", static_cast<unsigned>(st.st_size));
    return;
  }
  std::fprintf(logFile_, "%s:%s,%s\n", LogTimeStamp().c_str(), tag, text);
  std::fflush(logFile_);
}

std::string Platform_Posix::getUserFolder() {
  std::string root, appKey, userId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    root = rootFolder_;
    appKey = appKey_;
    userId = userId_;
  }
  if (appKey.empty() || userId.empty()) Log(kLogWarning, "Windows", "appKey or userId is empty");
  return root + appKey + "/" + userId;
}

std::string Platform_Posix::nativePath(const std::string& path) {
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::string Platform_Posix::logFilePath() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return logPath_;
}

// ---- The process-wide object ----

namespace {
std::atomic<Platform*> g_override{nullptr};
}  // namespace

Platform& GetPlatform() {
  if (Platform* p = g_override.load(std::memory_order_acquire)) return *p;
  // Leaked on purpose: the library logs until the process ends.
  static Platform_Posix* instance = new Platform_Posix();
  return *instance;
}

void SetPlatformForTesting(Platform* platform) {
  g_override.store(platform, std::memory_order_release);
}

}  // namespace VeskIM
