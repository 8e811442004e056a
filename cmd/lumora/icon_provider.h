#pragma once
// The window icon: assets/icon.png beside the executable.

#include <vector>

#include "base/error.h"
#include "flutter/image.h"

namespace lumora {

// The one image of assets/icon.png in the executable's folder. PNG only.
// Main thread (called by the run loop).
deskhost::Result<std::vector<deskhost::Image>> iconProvider();

}  // namespace lumora
