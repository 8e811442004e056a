// libchatcore.so is assembled from its layer libraries; the exports live in
// chatcore/api/exports_*.cpp and the version script keeps everything else in.
#include "chatcore/api/chatcore_api.h"
