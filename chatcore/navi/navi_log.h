// Log lines of server navigation, written to the library log under the tag
// "QXNavi". Tests may watch every line (whatever the log threshold) through
// an observer. Any thread.
#pragma once

#include <functional>
#include <string>

namespace VeskCloud {

inline constexpr const char* kNaviLogTag = "QXNavi";

enum class NaviLogLevel { kDebug = 0, kError = 2 };

void NaviLog(NaviLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test hook: called with every finished line (after the library log got it).
// Install before starting navigation and remove after it ends; not guarded
// against concurrent replacement.
using NaviLogObserver = std::function<void(NaviLogLevel, const std::string&)>;
void SetNaviLogObserver(NaviLogObserver observer);

}  // namespace VeskCloud
