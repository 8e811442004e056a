// The thin C layer between the binding and the engine library: filling the
// start-up records, response handles, the command-line array, and the
// callback entry points that find the binding through the user data.
// Private to flutter/embedder.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "flutter_engine_api.h"

namespace deskhost::embedder {

// The engine's records are read as zeros beyond the fields set, with the size
// of the layout this host was written against.
template <typename Record>
Record ZeroedRecord(size_t struct_size) {
  Record record;
  std::memset(&record, 0, sizeof record);
  record.struct_size = struct_size;
  return record;
}

// A zero-filled array of `n` text pointers; free with freeCharArray.
char** makeCharArray(size_t n);
// Stores `s` at `index`; the array does not own it.
void setArrayString(char** array, char* s, size_t index);
void freeCharArray(char** array);

// The engine's command line: NUL-terminated copies of the arguments, in
// order, and the pointer array over them. Lives across FlutterEngineRun.
class EngineCommandLine {
 public:
  explicit EngineCommandLine(const std::vector<std::string>& arguments);
  ~EngineCommandLine();
  EngineCommandLine(const EngineCommandLine&) = delete;
  EngineCommandLine& operator=(const EngineCommandLine&) = delete;

  int argc() const { return static_cast<int>(copies_.size()); }
  const char* const* argv() const { return array_; }

 private:
  std::vector<std::vector<char>> copies_;
  char** array_ = nullptr;
};

// Sets the command line, the message entry point and the platform task
// runner on `args`, fills the OpenGL renderer configuration with the entry
// points, and calls FlutterEngineRun. The records live only for the call.
FlutterEngineResult runFlutter(void* user_data, ::FlutterEngine* engine_out,
                               FlutterProjectArgs* args, const char* const* argv, int argc);

// FlutterPlatformMessageCreateResponseHandle with the reply entry point.
FlutterEngineResult createMessageResponseHandle(::FlutterEngine engine, void* user_data,
                                                FlutterPlatformMessageResponseHandle** handle_out);

// Callback entry points handed to the engine. Each finds the binding through
// `user_data` (an EngineCell, or a reply cell for the reply) and calls its
// field; a missing field or a thrown exception gives the failure answer, as
// nothing may unwind into the engine.
extern "C" {
bool proxy_make_current(void* user_data);
bool proxy_clear_current(void* user_data);
bool proxy_present(void* user_data);
uint32_t proxy_fbo_callback(void* user_data);
bool proxy_make_resource_current(void* user_data);
void* proxy_gl_proc_resolver(void* user_data, const char* name);
bool proxy_gl_external_texture_frame_callback(void* user_data, int64_t texture_id, size_t width,
                                              size_t height, ::FlutterOpenGLTexture* texture_out);
bool proxy_runs_task_on_current_thread_callback(void* user_data);
void proxy_post_task_callback(FlutterTask task, uint64_t target_time_nanos, void* user_data);
void proxy_platform_message_callback(const FlutterPlatformMessage* message, void* user_data);
void proxy_desktop_binary_reply(const uint8_t* data, size_t size, void* user_data);
}

}  // namespace deskhost::embedder
