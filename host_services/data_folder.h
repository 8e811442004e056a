// The user's data folder, where the host keeps what must survive a run.
#pragma once

#include <string>

namespace deskhost::host_services {

// Linux: the first non-empty of $APPDATA, $XDG_DATA_HOME, $HOME/.local/share,
// $TMPDIR, /tmp. Windows: %APPDATA% when set and not empty, else the user's
// roaming application-data folder as the shell knows it, else the temporary
// folder. Read from the environment on every call. Any thread.
std::string DataFolder();

}  // namespace deskhost::host_services
