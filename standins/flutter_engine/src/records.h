// Checks of the records the host hands in, answering as the engine does:
// a missing record, a struct_size that is not ours, a missing callback the
// engine needs or a missing assets folder is kInvalidArguments; a version
// other than FLUTTER_ENGINE_VERSION is kInvalidLibraryVersion.
#ifndef STANDIN_FLUTTER_ENGINE_RECORDS_H_
#define STANDIN_FLUTTER_ENGINE_RECORDS_H_

#include <string>
#include <vector>

#include "flutter_engine_api.h"

namespace standin {

inline constexpr size_t kProjectArgsSize = 192;
inline constexpr size_t kOpenGLConfigSize = 80;
inline constexpr size_t kCustomTaskRunnersSize = 16;
inline constexpr size_t kTaskRunnerDescriptionSize = 32;
inline constexpr size_t kPlatformMessageSize = 40;
inline constexpr size_t kPointerEventSize = 80;
inline constexpr size_t kWindowMetricsSize = 32;

// What the engine keeps of its start records (copies; the host's records
// need only live during FlutterEngineRun).
struct StartConfig {
  FlutterOpenGLRendererConfig gl{};
  void* user_data = nullptr;
  std::string assets_path;
  std::string icu_data_path;
  std::vector<std::string> argv;
  FlutterPlatformMessageCallback platform_message_callback = nullptr;
  FlutterTaskRunnerDescription platform_runner{};
};

// On failure `why` says which check failed.
FlutterEngineResult CheckStartRecords(size_t version, const FlutterRendererConfig* config,
                                      const FlutterProjectArgs* args, StartConfig* out,
                                      std::string* why);
FlutterEngineResult CheckPlatformMessage(const FlutterPlatformMessage* message);
FlutterEngineResult CheckPointerEvents(const FlutterPointerEvent* events, size_t count);
FlutterEngineResult CheckWindowMetrics(const FlutterWindowMetricsEvent* event);

}  // namespace standin

#endif
