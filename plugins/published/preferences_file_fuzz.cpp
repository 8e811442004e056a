// Feeds arbitrary bytes to the preferences store as its file, then makes one
// change: whatever the file held, the store must open, and a change must be
// written and read back (a file the store took in must never leave it
// unable to save).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/fuzz_temp_folder.h"
#include "plugins/published/preferences_store.h"

namespace {

namespace fs = std::filesystem;
using lumora::plugins::published::PreferencesStore;

const fs::path& Folder() { return deskhost::testing::FuzzTempFolder("fuzz_preferences"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A moved-aside file prints a console line per input.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = Folder();
  // Each input starts from an empty folder: corrupt copies of earlier
  // inputs would change the names this one's copy gets.
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  {
    std::ofstream out(folder / PreferencesStore::kFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PreferencesStore store(folder.string());
  if (!store.Open().ok()) __builtin_trap();
  const auto before = store.GetAll("").Get<deskhost::plugin::CodecMap>();
  if (!store.Set("fuzz.probe", deskhost::plugin::CodecValue(int64_t{1})).ok()) __builtin_trap();
  PreferencesStore again(folder.string());
  if (!again.Open().ok()) __builtin_trap();
  // Every value read survives the rewrite beside the probe.
  auto expected = before;
  expected[deskhost::plugin::CodecValue("fuzz.probe")] = deskhost::plugin::CodecValue(int64_t{1});
  if (again.GetAll("").Get<deskhost::plugin::CodecMap>() != expected) __builtin_trap();
  return 0;
}
