// The platform object: folders, files, the log sink and the hooks the client
// object needs from the operating system. `SystemPlatform` is the desktop
// implementation for the system the library is built for: `WindowsPlatform`
// or `PosixPlatform`. One platform object serves the whole process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VeskIM {

// Work handed to the platform's run-event slot, which owns it from then on:
// it runs run() once and frees the event after it.
class MainLoopRunnable {
 public:
  virtual ~MainLoopRunnable() = default;
  virtual void run() = 0;
};

// Told when the network comes and goes. The desktop object keeps the
// registrations but never calls them.
class NetworkListener {
 public:
  virtual ~NetworkListener() = default;
  virtual void onNetworkChanged(bool available) = 0;
};

// Told when the application goes to the background and comes back. Kept but
// never called by the desktop object.
class ApplicationListener {
 public:
  virtual ~ApplicationListener() = default;
  virtual void onEnterBackground() = 0;
  virtual void onEnterForeground() = 0;
};

// The operations. Unless noted, any thread may call them; the
// folder fields are written by init/setCurrentUser (client start-up and
// connect) and read under the object's own lock.
class Platform {
 public:
  virtual void preInit();
  virtual void init(const std::string& appKey);
  virtual void setCurrentUser(const std::string& userId);
  virtual std::string getClientName();
  virtual std::string getRootFolder();
  virtual std::string getDataFolder();
  virtual bool getDeviceInfo(std::string& deviceId, std::string& model, std::string& os,
                             std::string& extra1, std::string& extra2);
  // Runs the event's run slot at once on the calling thread, then frees it.
  virtual void runEvent(std::unique_ptr<MainLoopRunnable> event);
  virtual void addNetworkListener(NetworkListener* listener);
  virtual void removeNetworkListener(NetworkListener* listener);
  virtual void addApplicationListener(ApplicationListener* listener);
  virtual void removeApplicationListener(ApplicationListener* listener);
  virtual void storeValue(const std::string& key, const std::string& value);
  virtual std::string readStoredValue(const std::string& key);
  virtual void onEnterBackground();
  virtual void onEnterForeground();
  // Thumbnail bytes of a media file; empty when there are none.
  virtual std::vector<std::uint8_t> imageThumbnail(const std::string& path);
  virtual std::vector<std::uint8_t> videoThumbnail(const std::string& path);
  virtual std::vector<std::uint8_t> mediaThumbnail(const std::string& path);
  // The whole file in binary mode; false (and `out` emptied) when it cannot
  // be read.
  virtual bool readFile(const std::string& path, std::vector<std::uint8_t>& out) = 0;
  // One finished log line (see log.h). Any thread.
  virtual void writeLog(int level, const char* tag, const char* text) = 0;
  virtual std::string getUserFolder() = 0;
  virtual std::string nativePath(const std::string& path) = 0;

  virtual ~Platform();

 protected:
  std::mutex mutex_;  // guards the fields below and the listener lists
  std::string appKey_;
  std::string userId_;
  std::string rootFolder_;
  std::vector<NetworkListener*> networkListeners_;
  std::vector<ApplicationListener*> applicationListeners_;
};

// What the desktop platform objects share: the log file and its cap, file
// reads, folder creation and the user folder. Each system supplies its
// separator and its root folder.
class DesktopPlatform : public Platform {
 public:
  ~DesktopPlatform() override;

  // Root folder from the system's data root; creates it (logging "failed to
  // create path" under "platform_windows" on failure); opens the log file
  // root + "qxlog" + time stamp, emptied.
  void init(const std::string& appKey) override;
  // Stores the user and creates <user folder><separator>media when missing.
  void setCurrentUser(const std::string& userId) override;
  bool readFile(const std::string& path, std::vector<std::uint8_t>& out) override;
  // Console line "tag:%s,msg:%s\n", then the file line "%s:%s,%s\n" unless
  // the log file has passed kMaxLogFileSize.
  void writeLog(int level, const char* tag, const char* text) override;
  // root + app key + separator + user id (logged when either is empty).
  std::string getUserFolder() override;
  // The other system's separator becomes this one's.
  std::string nativePath(const std::string& path) override;

  // The path of the current log file (empty before init).
  std::string logFilePath();

 protected:
  explicit DesktopPlatform(char separator);
  // The root folder this system derives from its environment, ending with
  // the separator.
  virtual std::string rootFolderFromEnvironment() = 0;

 private:
  const char separator_;
  std::mutex logMutex_;  // guards logFile_ and logPath_
  std::FILE* logFile_ = nullptr;
  std::string logPath_;
};

#ifdef _WIN32
// The desktop platform object on Windows. Folders use "\\"; a path given
// with slashes is converted before the file system sees it.
class WindowsPlatform : public DesktopPlatform {
 public:
  WindowsPlatform();

 protected:
  // WindowsDataRoot() + "\\VeskCloud\\".
  std::string rootFolderFromEnvironment() override;
};
#else
// The desktop platform object on POSIX systems. Folders use "/"; a path given
// with Windows separators is converted before the file system sees it.
class PosixPlatform : public DesktopPlatform {
 public:
  PosixPlatform();

 protected:
  // DataRoot() + "/VeskCloud/" (no doubled slash).
  std::string rootFolderFromEnvironment() override;
};
#endif

#ifdef _WIN32
using SystemPlatform = WindowsPlatform;
#else
using SystemPlatform = PosixPlatform;
#endif

inline constexpr long kMaxLogFileSize = 0x500000;  // 5 MiB
inline constexpr std::size_t kMaxCreatablePath = 512;
inline constexpr const char* kClientName = "lumora-desktop";

// The POSIX data root: first non-empty of APPDATA, XDG_DATA_HOME,
// $HOME/.local/share, TMPDIR, else "/tmp".
std::string DataRoot();

// The Windows data root: first non-empty of APPDATA, HOMEPATH, USERPROFILE,
// TEMP, TMP; empty when none is set.
std::string WindowsDataRoot();

// Creates each missing component of `path` in turn, components ending at
// `separator` (on Windows at "/" too; a drive name such as "C:" is taken as
// existing). A path longer than kMaxCreatablePath is not created. Prints
// "create directory error,%s,%s\n" for a component that cannot be made.
// Returns true when the folder exists.
bool CreateFolders(const std::string& path, char separator = '/');

// Local time as "%02d-%02d-%02d-%02d-%02d": month, day, hour, minute, second.
std::string LogTimeStamp();

// The process-wide platform object (a SystemPlatform made on first use).
// Any thread.
Platform& GetPlatform();

// Replaces the process-wide object (tests only; null restores the default).
// The caller keeps ownership and must outlive every use.
void SetPlatformForTesting(Platform* platform);

}  // namespace VeskIM
