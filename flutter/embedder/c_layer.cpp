/*
 * Connects the engine library's C interface to the C++ binding in both directions. Going in,
 * runFlutter fills the start-up records with the entry points below and starts the engine. Coming
 * back, the engine calls an entry point with the user data it was given, and the entry point finds
 * the binding and calls the matching hook. Engine-wide callbacks receive an EngineCell, while a
 * reply callback receives its own ReplyCell, so the two kinds of user data must not be mixed.
 */
#include "flutter/embedder/c_layer.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/crash_reporter.h"
#include "flutter/embedder/flutter_engine.h"

namespace deskhost::embedder {
namespace {

// Either the cell or the engine pointer inside it may be null. Both cases give null, which Call
// turns into the fallback answer.
FlutterEngine* Binding(void* user_data) {
  auto* cell = static_cast<EngineCell*>(user_data);
  return cell != nullptr ? cell->engine : nullptr;
}

// Calls `field` of the binding behind `user_data`, or answers `fallback`
// when there is none. An exception is reported and answered with `fallback`.
template <typename R, typename F>
R Call(void* user_data, R fallback, F&& call) {
  // The type of the fallback fixes R, which is why callers write uint32_t{0} or a cast null
  // pointer. Callbacks that return nothing pass 0 and ignore the result.
  FlutterEngine* engine = Binding(user_data);
  if (engine == nullptr) return fallback;
  try {
    return call(*engine);
  } catch (...) {
    ReportException(std::current_exception());
    return fallback;
  }
}

// Takes a pointer to the hook member, so one helper serves the hooks that have no arguments and
// answer bool. An empty hook answers false.
template <typename Fn>
bool CallBool(void* user_data, Fn FlutterEngine::*field) {
  return Call(user_data, false,
              [&](FlutterEngine& e) { return (e.*field) ? (e.*field)() : false; });
}

}  // namespace

char** makeCharArray(size_t n) {
  // calloc may return null for a zero count, so n = 0 still asks for one slot. An empty command
  // line then has argc 0 and an array holding one null pointer.
  return static_cast<char**>(std::calloc(n == 0 ? 1 : n, sizeof(char*)));
}

void setArrayString(char** array, char* s, size_t index) { array[index] = s; }

void freeCharArray(char** array) { std::free(array); }

EngineCommandLine::EngineCommandLine(const std::vector<std::string>& arguments) {
  copies_.reserve(arguments.size());
  for (const std::string& a : arguments) {
    std::vector<char> copy(a.begin(), a.end());
    // The engine expects C strings, so each copy is one byte longer than its argument: "abc" takes
    // 4 bytes.
    copy.push_back('\0');
    copies_.push_back(std::move(copy));
  }
  // Pointers are taken only after the last copy is stored. copies_ does not change afterwards, so
  // they stay valid for the life of this object.
  array_ = makeCharArray(copies_.size());
  for (size_t i = 0; i < copies_.size(); ++i) setArrayString(array_, copies_[i].data(), i);
}

// Frees the pointer array only. The text it points to belongs to copies_.
EngineCommandLine::~EngineCommandLine() { freeCharArray(array_); }

FlutterEngineResult runFlutter(void* user_data, ::FlutterEngine* engine_out,
                               FlutterProjectArgs* args, const char* const* argv, int argc) {
  args->command_line_argc = argc;
  args->command_line_argv = argv;
  args->platform_message_callback = proxy_platform_message_callback;

  auto platform_runner = ZeroedRecord<FlutterTaskRunnerDescription>(32);
  platform_runner.user_data = user_data;
  platform_runner.runs_task_on_current_thread_callback = proxy_runs_task_on_current_thread_callback;
  platform_runner.post_task_callback = proxy_post_task_callback;

  // args points to runners, which points to platform_runner. Both are locals of this function, so
  // FlutterEngineRun has to be called before it returns.
  auto runners = ZeroedRecord<FlutterCustomTaskRunners>(16);
  runners.platform_task_runner = &platform_runner;
  args->custom_task_runners = &runners;

  FlutterRendererConfig config;
  std::memset(&config, 0, sizeof config);
  // The type tells the engine which member of the configuration to read. The size goes into
  // open_gl because the outer record has no size field.
  config.type = kOpenGL;
  config.open_gl.struct_size = 80;
  config.open_gl.make_current = proxy_make_current;
  config.open_gl.clear_current = proxy_clear_current;
  config.open_gl.present = proxy_present;
  config.open_gl.fbo_callback = proxy_fbo_callback;
  config.open_gl.make_resource_current = proxy_make_resource_current;
  config.open_gl.gl_proc_resolver = proxy_gl_proc_resolver;
  config.open_gl.gl_external_texture_frame_callback = proxy_gl_external_texture_frame_callback;

  return FlutterEngineRun(FLUTTER_ENGINE_VERSION, &config, args, user_data, engine_out);
}

FlutterEngineResult createMessageResponseHandle(::FlutterEngine engine, void* user_data,
                                                FlutterPlatformMessageResponseHandle** handle_out) {
  // The user data here must be a ReplyCell, because proxy_desktop_binary_reply casts it to that
  // type.
  return FlutterPlatformMessageCreateResponseHandle(engine, proxy_desktop_binary_reply, user_data,
                                                    handle_out);
}

extern "C" {

bool proxy_make_current(void* user_data) {
  return CallBool(user_data, &FlutterEngine::GLMakeCurrent);
}

bool proxy_clear_current(void* user_data) {
  return CallBool(user_data, &FlutterEngine::GLClearCurrent);
}

bool proxy_present(void* user_data) { return CallBool(user_data, &FlutterEngine::GLPresent); }

// No binding, an empty hook and an exception all give 0, which OpenGL takes as the default
// framebuffer.
uint32_t proxy_fbo_callback(void* user_data) {
  return Call(user_data, uint32_t{0},
              [](FlutterEngine& e) { return e.GLFboCallback ? e.GLFboCallback() : 0u; });
}

bool proxy_make_resource_current(void* user_data) {
  return CallBool(user_data, &FlutterEngine::GLMakeResourceCurrent);
}

void* proxy_gl_proc_resolver(void* user_data, const char* name) {
  return Call(user_data, static_cast<void*>(nullptr), [&](FlutterEngine& e) -> void* {
    // The name is tested before use because building a std::string from a null pointer is
    // undefined.
    if (!e.GLProcResolver || name == nullptr) return nullptr;
    return e.GLProcResolver(std::string(name));
  });
}

bool proxy_gl_external_texture_frame_callback(void* user_data, int64_t texture_id, size_t width,
                                              size_t height, ::FlutterOpenGLTexture* texture_out) {
  return Call(user_data, false, [&](FlutterEngine& e) {
    if (!e.GLExternalTextureFrameCallback || texture_out == nullptr) return false;
    std::optional<embedder::FlutterOpenGLTexture> t =
        e.GLExternalTextureFrameCallback(texture_id, width, height);
    // With no frame to show, the answer is false and texture_out is left untouched.
    if (!t) return false;
    texture_out->target = t->Target;
    texture_out->name = t->Name;
    texture_out->format = t->Format;
    return true;
  });
}

bool proxy_runs_task_on_current_thread_callback(void* user_data) {
  return CallBool(user_data, &FlutterEngine::TaskRunnerRunOnCurrentThread);
}

void proxy_post_task_callback(FlutterTask task, uint64_t target_time_nanos, void* user_data) {
  Call(user_data, 0, [&](FlutterEngine& e) {
    // The runner and task number are copied unread into a Task. FlutterEngine::RunTask later
    // rebuilds the engine's record from them.
    if (e.TaskRunnerPostTask) e.TaskRunnerPostTask(Task{task.runner, task.task}, target_time_nanos);
    return 0;
  });
}

void proxy_platform_message_callback(const FlutterPlatformMessage* message, void* user_data) {
  Call(user_data, 0, [&](FlutterEngine& e) {
    if (!e.PlatformMessageCallback || message == nullptr) return 0;
    PlatformMessage m;
    if (message->channel != nullptr) m.Channel = message->channel;
    // The payload is copied, as the engine's buffer is only good during the callback. A null
    // pointer or zero size leaves Message empty.
    if (message->message != nullptr && message->message_size > 0) {
      m.Message.assign(message->message, message->message + message->message_size);
    }
    // The handle travels as an integer and is cast back when SendPlatformMessageResponse answers
    // the message.
    m.ResponseHandle = reinterpret_cast<uint64_t>(message->response_handle);
    e.PlatformMessageCallback(m);
    return 0;
  });
}

void proxy_desktop_binary_reply(const uint8_t* data, size_t size, void* user_data) {
  auto* cell = static_cast<FlutterEngine::ReplyCell*>(user_data);
  if (cell == nullptr) return;
  std::vector<uint8_t> reply;
  if (data != nullptr && size > 0) reply.assign(data, data + size);
  try {
    // DeliverReply erases the cell, so it must not be used after this call.
    cell->engine->DeliverReply(cell, std::move(reply));
  } catch (...) {
    ReportException(std::current_exception());
  }
}

}  // extern "C"

}  // namespace deskhost::embedder
