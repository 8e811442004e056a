/*
 * Validates the records a host passes in and copies the start settings into a StartConfig. The
 * start check goes from the version to the renderer, the project arguments and the task runners,
 * and returns at the first mismatch with a reason. The other checks look at the records of a
 * single call and give only a result code. Nothing here keeps state between calls.
 */
#include "records.h"

#include <cmath>

#include "os.h"

namespace standin {
namespace {
FlutterEngineResult Invalid(std::string* why, const char* text) {
  if (why) *why = text;
  return kInvalidArguments;
}

}  // namespace

// `out` is written only after the last check has passed, so a failed start leaves it untouched.
// Its user_data is not set here.
FlutterEngineResult CheckStartRecords(size_t version, const FlutterRendererConfig* config,
                                      const FlutterProjectArgs* args, StartConfig* out,
                                      std::string* why) {
  if (version != FLUTTER_ENGINE_VERSION) {
    if (why) *why = "unsupported version";
    return kInvalidLibraryVersion;
  }
  if (config == nullptr) return Invalid(why, "renderer configuration missing");
  if (config->type != kOpenGL) return Invalid(why, "only the OpenGL renderer is supported");
  const FlutterOpenGLRendererConfig& gl = config->open_gl;
  // The size is compared before any callback is read, because the members mean nothing if the two
  // sides disagree on the layout.
  if (gl.struct_size != kOpenGLConfigSize)
    return Invalid(why, "OpenGL configuration has the wrong size");
  if (!gl.make_current || !gl.clear_current || !gl.present || !gl.fbo_callback ||
      !gl.gl_proc_resolver)
    return Invalid(why, "OpenGL callback missing");

  if (args == nullptr) return Invalid(why, "project arguments missing");
  if (args->struct_size != kProjectArgsSize)
    return Invalid(why, "project arguments have the wrong size");
  // The null test must come first: IsDirectory takes a std::string, which cannot be built from
  // null.
  if (args->assets_path == nullptr || !os::IsDirectory(args->assets_path))
    return Invalid(why, "assets folder not found");
  if (args->icu_data_path == nullptr) return Invalid(why, "ICU data path missing");
  // A null argv is fine with a count of 0; with a positive count the copy loop below would read
  // through it.
  if (args->command_line_argc < 0 ||
      (args->command_line_argc > 0 && args->command_line_argv == nullptr))
    return Invalid(why, "command line inconsistent");

  // The engine has no platform thread of its own: the host must lend its.
  const FlutterCustomTaskRunners* runners = args->custom_task_runners;
  if (runners == nullptr) return Invalid(why, "custom task runners missing");
  if (runners->struct_size != kCustomTaskRunnersSize)
    return Invalid(why, "custom task runners have the wrong size");
  const FlutterTaskRunnerDescription* platform = runners->platform_task_runner;
  if (platform == nullptr) return Invalid(why, "platform task runner missing");
  if (platform->struct_size != kTaskRunnerDescriptionSize)
    return Invalid(why, "task runner description has the wrong size");
  if (!platform->runs_task_on_current_thread_callback || !platform->post_task_callback)
    return Invalid(why, "task runner callback missing");

  out->gl = gl;
  out->assets_path = args->assets_path;
  out->icu_data_path = args->icu_data_path;
  out->argv.clear();
  for (int i = 0; i < args->command_line_argc; ++i) {
    const char* a = args->command_line_argv[i];
    // A null entry becomes an empty string, so the arguments after it keep their index.
    out->argv.emplace_back(a ? a : "");
  }
  out->platform_message_callback = args->platform_message_callback;
  out->platform_runner = *platform;
  return kSuccess;
}

FlutterEngineResult CheckPlatformMessage(const FlutterPlatformMessage* m) {
  if (m == nullptr || m->struct_size != kPlatformMessageSize || m->channel == nullptr)
    return kInvalidArguments;
  if (m->message_size > 0 && m->message == nullptr) return kInvalidArguments;
  return kSuccess;
}

// One event of the wrong size rejects the whole batch. A count of 0 passes, but only with a
// non-null pointer.
FlutterEngineResult CheckPointerEvents(const FlutterPointerEvent* events, size_t count) {
  if (events == nullptr) return kInvalidArguments;
  for (size_t i = 0; i < count; ++i)
    if (events[i].struct_size != kPointerEventSize) return kInvalidArguments;
  return kSuccess;
}

FlutterEngineResult CheckWindowMetrics(const FlutterWindowMetricsEvent* e) {
  if (e == nullptr || e->struct_size != kWindowMetricsSize) return kInvalidArguments;
  // The negated comparison also catches NaN, since NaN > 0 is false; infinity gets past it and is
  // stopped by isfinite.
  if (!(e->pixel_ratio > 0) || !std::isfinite(e->pixel_ratio)) return kInvalidArguments;
  return kSuccess;
}

}  // namespace standin
