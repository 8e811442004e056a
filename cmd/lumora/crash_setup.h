#pragma once
// Crash reporting of the program.

namespace lumora {

// Starts the crash-report client with the build's DSN (the environment
// variable LUMORA_CRASH_DSN overrides it) and installs it for the host's
// boundaries. A failure to start is ignored. Main thread, first thing in main.
void SetUpCrashReporting();

}  // namespace lumora
