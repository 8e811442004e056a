// libchatcore.so is assembled from its layer libraries; this unit gives the
// shared library a home of its own.
extern "C" __attribute__((visibility("default"))) const char* chatcoreBuildTag() {
  return "chatcore";
}
