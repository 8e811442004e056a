#include "cmd/lumora/crash_setup.h"

#include "host_services/crash_client.h"

namespace lumora {

void SetUpCrashReporting() {
  namespace hs = deskhost::host_services;
  // The DSN is a setting of the build, overridden by LUMORA_CRASH_DSN.
  (void)hs::InitCrashReporting(hs::ResolveCrashDsn(hs::BuildCrashDsn()));
}

}  // namespace lumora
