#include "flutter/builtins.h"

namespace deskhost {

const Builtins& SharedBuiltins() {
  static const Builtins builtins = [] {
    Builtins b;
    // The built-in plugins and the texture registry fill their hooks and
    // their places in `plugins` here as they are added to the host, in this
    // order: navigation, platform, text input, lifecycle, key events,
    // accessibility.
    return b;
  }();
  return builtins;
}

}  // namespace deskhost
