// Test helpers that every system serves the same way: a fresh folder under
// the system's temporary folder (the one every layer's tests use). Owned and
// used by one test thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "testing/temp_folder.h"

namespace VeskCloud::testing {

using TempFolder = lumora::testing::TempFolder;

}  // namespace VeskCloud::testing
