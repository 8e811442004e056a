// The platform object: folders, files, the log sink and the hooks the client
// object needs from the operating system. `Platform` lists the operations in
// their slot order; `Platform_Windows` is the name the rest of the library
// knows the desktop implementation by: the real Windows object on Windows,
// `Platform_Posix` elsewhere. One platform object serves the whole process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace VeskIM {

// Work handed to the platform's run-event slot. run() ends by destroying the
// event (it owns itself once handed over).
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

// Operations in slot order. Unless noted, any thread may call them; the
// folder fields are written by init/setCurrentUser (client start-up and
// connect) and read under the object's own lock.
class Platform {
 public:
  virtual void preInit();                                  // 0
  virtual void init(const std::string& appKey);            // 1
  virtual void setCurrentUser(const std::string& userId);  // 2
  virtual std::string getClientName();                     // 3
  virtual std::string getRootFolder();                     // 4
  virtual std::string getDataFolder();                     // 5
  virtual bool getDeviceInfo(std::string& deviceId, std::string& model, std::string& os,
                             std::string& extra1, std::string& extra2);  // 6
  // Runs the event's run slot at once on the calling thread.
  virtual void runEvent(MainLoopRunnable* event);                             // 7
  virtual void unused8();                                                     // 8
  virtual void addNetworkListener(NetworkListener* listener);                 // 9
  virtual void removeNetworkListener(NetworkListener* listener);              // 10
  virtual void addApplicationListener(ApplicationListener* listener);         // 11
  virtual void removeApplicationListener(ApplicationListener* listener);      // 12
  virtual void unused13();                                                    // 13
  virtual void storeValue(const std::string& key, const std::string& value);  // 14
  virtual std::string readStoredValue(const std::string& key);                // 15
  virtual int unused16();                                                     // 16
  virtual void onEnterBackground();                                           // 17
  virtual void onEnterForeground();                                           // 18
  // Thumbnail bytes of a media file; empty when there are none.
  virtual std::vector<std::uint8_t> imageThumbnail(const std::string& path);  // 19
  virtual std::vector<std::uint8_t> videoThumbnail(const std::string& path);  // 20
  virtual std::vector<std::uint8_t> mediaThumbnail(const std::string& path);  // 21
  // The whole file in binary mode; false (and `out` emptied) when it cannot
  // be read.
  virtual bool readFile(const std::string& path, std::vector<std::uint8_t>& out) = 0;  // 22
  virtual void unused23();                                                             // 23
  virtual void unused24();                                                             // 24
  // One finished log line (see log.h). Any thread.
  virtual void writeLog(int level, const char* tag, const char* text) = 0;  // 25
  virtual std::string getUserFolder() = 0;                                  // 26
  virtual std::string nativePath(const std::string& path) = 0;              // 27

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
class Platform_Windows : public DesktopPlatform {
 public:
  Platform_Windows();

 protected:
  // WindowsDataRoot() + "\\VeskCloud\\".
  std::string rootFolderFromEnvironment() override;
};
#else
// The desktop platform object on POSIX systems. Folders use "/"; a path given
// with Windows separators is converted before the file system sees it.
class Platform_Posix : public DesktopPlatform {
 public:
  Platform_Posix();

 protected:
  // DataRoot() + "/VeskCloud/" (no doubled slash).
  std::string rootFolderFromEnvironment() override;
};

using Platform_Windows = Platform_Posix;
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

// The process-wide platform object (a Platform_Windows made on first use).
// Any thread.
Platform& GetPlatform();

// Replaces the process-wide object (tests only; null restores the default).
// The caller keeps ownership and must outlive every use.
void SetPlatformForTesting(Platform* platform);

}  // namespace VeskIM
