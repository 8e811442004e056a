#pragma once
// The host's console lines ("deskhost: ..."), written whole to standard output
// so lines from several threads never interleave.

#include <functional>
#include <string_view>

namespace deskhost {

// Writes `line` and a line break to standard output. Any thread.
void PrintLine(std::string_view line);

// Test hook: while set, every line is also handed to `sink` (without the line
// break), on the printing thread. Empty function removes it.
void SetConsoleSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace deskhost
