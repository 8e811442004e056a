#include "host_services/library_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/executable_path.h"
#include "base/testing/unique_name.h"

namespace deskhost::host_services {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This platform's file name of the probe library and the folder separator.
#if defined(_WIN32)
constexpr const char* kProbeFile = "\\hostsvc_probe.dll";
constexpr const char* kElsewhereFile = "hostsvc_elsewhere.dll";
constexpr const char* kMissingFile = "no_such_bridge.dll";
#else
constexpr const char* kProbeFile = "/libhostsvc_probe.so";
constexpr const char* kElsewhereFile = "libhostsvc_elsewhere.so";
constexpr const char* kMissingFile = "libno_such_bridge.so";
#endif

TEST(LibraryLoader, BareWindowsNamesMapToPlatformFileNames) {
  struct Case {
    const char* bare;
    std::vector<std::string> want;
  };
#if defined(_WIN32)
  const Case cases[] = {
      {"chatbridge.dll", {"chatbridge.dll"}},
      {"voicebridge.dll", {"voicebridge.dll"}},
      {"libvlc.dll", {"libvlc.dll"}},
      {"ChatBridge.DLL", {"ChatBridge.DLL"}},
      {"chatbridge", {"chatbridge.dll"}},
      {".dll", {}},
      {"../evil.dll", {}},
      {"..\\evil.dll", {}},
      {"C:evil.dll", {}},
      {"", {}},
  };
#else
  const Case cases[] = {
      {"chatbridge.dll", {"libchatbridge.so"}},
      {"voicebridge.dll", {"libvoicebridge.so"}},
      {"libvlc.dll", {"libvlc.so", "libvlc.so.5"}},
      {"ChatBridge.DLL", {"libChatBridge.so"}},
      {"chatbridge", {"libchatbridge.so"}},
      {".dll", {}},
      {"../evil.dll", {}},
      {"", {}},
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformLibraryNames(c.bare), c.want) << c.bare;
  }
}

// The program's folder holds the probe library answering 42; a decoy of
// the same name answering 7 sits on the system's search path. The program's
// folder must win.
TEST(LibraryLoader, ProgramFolderComesFirst) {
  auto lib = Library::Load("hostsvc_probe.dll");
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  auto fn = (*lib)->Function<int (*)()>("hostsvc_probe_value");
  ASSERT_TRUE(fn.ok()) << fn.error().Text();
  EXPECT_EQ((*fn)(), 42);
  EXPECT_THAT((*lib)->path(), ::testing::EndsWith(kProbeFile));
}

#if defined(_WIN32)
// Only the program's folder and the system folder are searched: a library
// that sits on PATH or in the current folder is never loaded, so a planted
// copy cannot stand in for one of ours; the system's own still load.
TEST(LibraryLoader, WindowsSearchesOnlyTheProgramAndSystemFolders) {
  EXPECT_FALSE(Library::Load("hostsvc_elsewhere.dll").ok()) << "found on PATH";

  Result<std::string> program = internal::ExecutableDir();
  ASSERT_TRUE(program.ok());
  const std::filesystem::path planted =
      std::filesystem::temp_directory_path() /
      deskhost::testing::ProcessUniqueName("hostsvc_current_folder_");
  std::filesystem::create_directories(planted);
  std::filesystem::copy_file(std::filesystem::path(*program) / "elsewhere" / kElsewhereFile,
                             planted / kElsewhereFile,
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(planted);
  Result<std::shared_ptr<Library>> from_current = Library::Load("hostsvc_elsewhere.dll");
  std::filesystem::current_path(previous);
  EXPECT_FALSE(from_current.ok()) << "found in the current folder";
  std::error_code ignored;
  std::filesystem::remove_all(planted, ignored);

  auto system = Library::Load("version.dll");
  ASSERT_TRUE(system.ok()) << system.error().Text();
  EXPECT_TRUE((*system)->Symbol("GetFileVersionInfoSizeW").ok());
}
#else
TEST(LibraryLoader, FallsBackToTheSystemSearch) {
  auto lib = Library::Load("hostsvc_elsewhere.dll");  // only on the search path
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  auto fn = (*lib)->Function<int (*)()>("hostsvc_probe_value");
  ASSERT_TRUE(fn.ok());
  EXPECT_EQ((*fn)(), 9);
  EXPECT_EQ((*lib)->path(), kElsewhereFile);
}

#endif

#if !defined(_WIN32)  // the media library is not installed with the Windows build
TEST(LibraryLoader, LoadsTheSystemMediaLibraryByItsWindowsName) {
  auto lib = Library::Load("libvlc.dll");
  ASSERT_TRUE(lib.ok()) << lib.error().Text();
  auto version = (*lib)->Function<const char* (*)()>("libvlc_get_version");
  ASSERT_TRUE(version.ok()) << version.error().Text();
  EXPECT_NE((*version)(), nullptr);
}
#endif

TEST(LibraryLoader, MissingLibraryAndSymbolAreNamed) {
  auto missing = Library::Load("no_such_bridge.dll");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr("load library no_such_bridge.dll: "));
  EXPECT_THAT(missing.error().Text(), HasSubstr(kMissingFile));

  auto lib = Library::Load("hostsvc_probe.dll");
  ASSERT_TRUE(lib.ok());
  auto sym = (*lib)->Symbol("NoSuchExport");
  ASSERT_FALSE(sym.ok());
  EXPECT_THAT(sym.error().Text(), HasSubstr("symbol NoSuchExport of hostsvc_probe.dll: "));
}

}  // namespace
}  // namespace deskhost::host_services
