#pragma once
// The program-wide option list: the fixed window and the plugins in
// registration order, built before the entry runs.

#include <vector>

#include "flutter/options.h"

namespace lumora {

// The list, built once (on first use, before main) and never changed.
const std::vector<deskhost::Option>& ProgramOptions();

}  // namespace lumora
