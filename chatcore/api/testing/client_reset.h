// Puts the process-wide client back as a fresh process has it: a new,
// uninitialised client object, no registered C callback, the store closed
// and the log thresholds at their defaults. The client object has no way
// back from init, so tests that init it call this in TearDown to leave
// nothing behind for the next test of the same process. Test thread, with
// no export running.
#pragma once

namespace VeskIM::testing {

void ResetClient();

}  // namespace VeskIM::testing
