// Temporary exports until the engine lands: every call is refused.
#include "flutter_engine_api.h"

#include <chrono>

extern "C" {

FlutterEngineResult FlutterEngineRun(size_t, const FlutterRendererConfig*, const FlutterProjectArgs*, void*,
                                     FlutterEngine* engine_out) {
  if (engine_out != nullptr) *engine_out = nullptr;
  return kInternalInconsistency;
}
FlutterEngineResult FlutterEngineShutdown(FlutterEngine) { return kInvalidArguments; }
FlutterEngineResult FlutterEngineSendWindowMetricsEvent(FlutterEngine, const FlutterWindowMetricsEvent*) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterEngineSendPointerEvent(FlutterEngine, const FlutterPointerEvent*, size_t) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterEngineSendPlatformMessage(FlutterEngine, const FlutterPlatformMessage*) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterEngineSendPlatformMessageResponse(FlutterEngine,
                                                             const FlutterPlatformMessageResponseHandle*,
                                                             const uint8_t*, size_t) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterPlatformMessageCreateResponseHandle(FlutterEngine, FlutterDataCallback, void*,
                                                               FlutterPlatformMessageResponseHandle**) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterPlatformMessageReleaseResponseHandle(FlutterEngine,
                                                                FlutterPlatformMessageResponseHandle*) {
  return kInvalidArguments;
}
FlutterEngineResult FlutterEngineRunTask(FlutterEngine, const FlutterTask*) { return kInvalidArguments; }
uint64_t FlutterEngineGetCurrentTime() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
FlutterEngineResult FlutterEngineRegisterExternalTexture(FlutterEngine, int64_t) { return kInvalidArguments; }
FlutterEngineResult FlutterEngineUnregisterExternalTexture(FlutterEngine, int64_t) { return kInvalidArguments; }
FlutterEngineResult FlutterEngineMarkExternalTextureFrameAvailable(FlutterEngine, int64_t) {
  return kInvalidArguments;
}

}  // extern "C"
