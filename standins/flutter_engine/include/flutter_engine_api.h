/*
 * flutter_engine_api.h: the engine library's C interface as the lumora host
 * uses it. Our own declarations: the records carry the sizes the engine
 * checks in their struct_size fields (64-bit: project arguments 192, OpenGL
 * renderer configuration 80, custom task runners 16, task runner description
 * 32, platform message 40, pointer event 80, window metrics event 32).
 *
 * Threads: FlutterEngineRun is called on the thread that becomes the
 * platform thread. Posted tasks, platform messages and response-handle
 * replies reach the host only inside FlutterEngineRunTask, i.e. on the
 * thread that runs the tasks. OpenGL callbacks come from the engine's render
 * thread; task-runner callbacks from any engine thread.
 */
#ifndef FLUTTER_ENGINE_API_H_
#define FLUTTER_ENGINE_API_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define FLUTTER_ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define FLUTTER_ENGINE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version passed to FlutterEngineRun. */
#define FLUTTER_ENGINE_VERSION 1

typedef enum {
  kSuccess = 0,
  kInvalidLibraryVersion = 1,
  kInvalidArguments = 2,
  kInternalInconsistency = 3,
} FlutterEngineResult;

/* Opaque engine handle, written by FlutterEngineRun. */
typedef struct FlutterEngineOpaque* FlutterEngine;
/* Opaque task runner of an engine task. */
typedef struct FlutterTaskRunnerOpaque* FlutterTaskRunner;
/* Opaque response handle; created and released by the host. */
typedef struct FlutterPlatformMessageResponseHandle FlutterPlatformMessageResponseHandle;

typedef enum {
  kOpenGL = 0,
  kSoftware = 1, /* declared for completeness; this engine refuses it */
} FlutterRendererType;

/* 3x3 transformation matrix; the host leaves the callback that returns it
 * unset. */
typedef struct {
  double scale_x, skew_x, trans_x;
  double skew_y, scale_y, trans_y;
  double pers0, pers1, pers2;
} FlutterTransformation;

typedef bool (*BoolCallback)(void* user_data);
typedef uint32_t (*UIntCallback)(void* user_data);
typedef FlutterTransformation (*TransformationCallback)(void* user_data);
typedef void* (*ProcResolver)(void* user_data, const char* name);
typedef void (*VoidCallback)(void* user_data);

/* The host's answer for one external texture frame. */
typedef struct {
  uint32_t target; /* e.g. GL_TEXTURE_2D */
  uint32_t name;   /* the GL texture name */
  uint32_t format; /* e.g. GL_RGBA8 */
  void* user_data;
  VoidCallback destruction_callback; /* may be NULL */
} FlutterOpenGLTexture;

typedef bool (*TextureFrameCallback)(void* user_data, int64_t texture_id, size_t width,
                                     size_t height, FlutterOpenGLTexture* texture_out);

/* OpenGL renderer configuration: struct_size 80. */
typedef struct {
  size_t struct_size;
  BoolCallback make_current;
  BoolCallback clear_current;
  BoolCallback present;
  UIntCallback fbo_callback;
  BoolCallback make_resource_current;            /* optional */
  bool fbo_reset_after_present;                  /* left false by the host */
  TransformationCallback surface_transformation; /* left NULL by the host */
  ProcResolver gl_proc_resolver;
  TextureFrameCallback gl_external_texture_frame_callback; /* optional */
} FlutterOpenGLRendererConfig;

typedef struct {
  size_t struct_size;
  VoidCallback surface_present_callback;
} FlutterSoftwareRendererConfig;

typedef struct {
  FlutterRendererType type;
  union {
    FlutterOpenGLRendererConfig open_gl;
    FlutterSoftwareRendererConfig software;
  };
} FlutterRendererConfig;

/* One engine task: the runner it belongs to and its number. */
typedef struct {
  FlutterTaskRunner runner;
  uint64_t task;
} FlutterTask;

typedef void (*FlutterTaskRunnerPostTaskCallback)(FlutterTask task, uint64_t target_time_nanos,
                                                  void* user_data);

/* Task runner description: struct_size 32. target_time_nanos is on the
 * clock of FlutterEngineGetCurrentTime. */
typedef struct {
  size_t struct_size;
  void* user_data;
  BoolCallback runs_task_on_current_thread_callback;
  FlutterTaskRunnerPostTaskCallback post_task_callback;
} FlutterTaskRunnerDescription;

/* Custom task runners: struct_size 16. */
typedef struct {
  size_t struct_size;
  const FlutterTaskRunnerDescription* platform_task_runner;
} FlutterCustomTaskRunners;

/* Platform message: struct_size 40. response_handle is NULL when no reply is
 * expected. channel and message need only live during the call that
 * carries them. */
typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  const FlutterPlatformMessageResponseHandle* response_handle;
} FlutterPlatformMessage;

typedef void (*FlutterPlatformMessageCallback)(const FlutterPlatformMessage* message,
                                               void* user_data);

/* Reply of a response handle; data lives only during the call. */
typedef void (*FlutterDataCallback)(const uint8_t* data, size_t size, void* user_data);

typedef enum {
  kCancel = 0,
  kUp = 1,
  kDown = 2,
  kMove = 3,
  kAdd = 4,
  kRemove = 5,
  kHover = 6,
} FlutterPointerPhase;

typedef enum {
  kFlutterPointerDeviceKindMouse = 1,
  kFlutterPointerDeviceKindTouch = 2,
} FlutterPointerDeviceKind;

typedef enum {
  kFlutterPointerSignalKindNone = 0,
  kFlutterPointerSignalKindScroll = 1,
} FlutterPointerSignalKind;

typedef enum {
  kFlutterPointerButtonMousePrimary = 1 << 0,
  kFlutterPointerButtonMouseSecondary = 1 << 1,
  kFlutterPointerButtonMouseMiddle = 1 << 2,
} FlutterPointerMouseButtons;

/* Pointer event: struct_size 80. x, y in physical pixels; timestamp in
 * microseconds. */
typedef struct {
  size_t struct_size;
  FlutterPointerPhase phase;
  size_t timestamp;
  double x;
  double y;
  int32_t device;
  FlutterPointerSignalKind signal_kind;
  double scroll_delta_x;
  double scroll_delta_y;
  FlutterPointerDeviceKind device_kind;
  int64_t buttons;
} FlutterPointerEvent;

/* Window metrics event: struct_size 32. Sizes in physical pixels. */
typedef struct {
  size_t struct_size;
  size_t width;
  size_t height;
  double pixel_ratio;
} FlutterWindowMetricsEvent;

/* Project arguments: struct_size 192. The host sets assets_path,
 * icu_data_path, the command line, platform_message_callback and
 * custom_task_runners; every other field stays zero. */
typedef struct {
  size_t struct_size;
  const char* assets_path;
  const char* icu_data_path;
  int command_line_argc;
  const char* const* command_line_argv;
  FlutterPlatformMessageCallback platform_message_callback;
  const uint8_t* vm_snapshot_data;
  size_t vm_snapshot_data_size;
  const uint8_t* vm_snapshot_instructions;
  size_t vm_snapshot_instructions_size;
  const uint8_t* isolate_snapshot_data;
  size_t isolate_snapshot_data_size;
  const uint8_t* isolate_snapshot_instructions;
  size_t isolate_snapshot_instructions_size;
  VoidCallback root_isolate_create_callback;
  void* update_semantics_node_callback;
  void* update_semantics_custom_action_callback;
  const char* persistent_cache_path;
  bool is_persistent_cache_read_only;
  void* vsync_callback;
  const char* custom_dart_entrypoint;
  const FlutterCustomTaskRunners* custom_task_runners;
  bool shutdown_dart_vm_when_done;
  const void* compositor;
} FlutterProjectArgs;

/* Platform thread (the caller becomes it). On success *engine_out holds the
 * handle; on any failure it is set to NULL. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterEngineRun(size_t version,
                                                           const FlutterRendererConfig* config,
                                                           const FlutterProjectArgs* args,
                                                           void* user_data,
                                                           FlutterEngine* engine_out);

/* Stops the engine's threads and frees it; the handle is invalid after. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterEngineShutdown(FlutterEngine engine);

FLUTTER_ENGINE_EXPORT FlutterEngineResult
FlutterEngineSendWindowMetricsEvent(FlutterEngine engine, const FlutterWindowMetricsEvent* event);

FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterEngineSendPointerEvent(
    FlutterEngine engine, const FlutterPointerEvent* events, size_t events_count);

/* Any thread. The engine copies the channel and bytes during the call. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult
FlutterEngineSendPlatformMessage(FlutterEngine engine, const FlutterPlatformMessage* message);

/* Platform thread. Answers a message the engine delivered; each handle can
 * be answered once, and is invalid after. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterEngineSendPlatformMessageResponse(
    FlutterEngine engine, const FlutterPlatformMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length);

/* Platform thread. data_callback is called at most once, on the platform
 * thread (inside FlutterEngineRunTask), with the reply to the message that
 * carries the handle. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterPlatformMessageCreateResponseHandle(
    FlutterEngine engine, FlutterDataCallback data_callback, void* user_data,
    FlutterPlatformMessageResponseHandle** response_out);

/* Platform thread. Frees a handle made by the call above; a reply already
 * on its way is still delivered. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterPlatformMessageReleaseResponseHandle(
    FlutterEngine engine, FlutterPlatformMessageResponseHandle* response);

/* Platform thread. Runs one task the engine posted; each task runs once. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult FlutterEngineRunTask(FlutterEngine engine,
                                                               const FlutterTask* task);

/* Any thread. The engine clock in nanoseconds (monotonic). */
FLUTTER_ENGINE_EXPORT uint64_t FlutterEngineGetCurrentTime(void);

/* Any thread. */
FLUTTER_ENGINE_EXPORT FlutterEngineResult
FlutterEngineRegisterExternalTexture(FlutterEngine engine, int64_t texture_identifier);
FLUTTER_ENGINE_EXPORT FlutterEngineResult
FlutterEngineUnregisterExternalTexture(FlutterEngine engine, int64_t texture_identifier);
FLUTTER_ENGINE_EXPORT FlutterEngineResult
FlutterEngineMarkExternalTextureFrameAvailable(FlutterEngine engine, int64_t texture_identifier);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FLUTTER_ENGINE_API_H_ */
