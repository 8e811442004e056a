/*
 * Stands in for the engine library by defining its C functions, so the binding links against them
 * unchanged. Each function logs its name in the shared FakeEngine, copies its arguments there and
 * returns the result the test has set. Calls that other threads may make also pass through a
 * Watch, which counts how many are inside at once and notices calls after shutdown. The mutex mu
 * guards the logs, but it is taken only after a Watch has counted the call; taken earlier, it
 * would serialise the callers itself and hide the overlap being looked for.
 */
#include "flutter/embedder/testing/fake_engine.h"

#include <chrono>
#include <thread>

namespace deskhost::embedder::testing {
namespace {

// Only the address is used, as a non-null engine handle that is easy to compare.
int g_handle_storage;

// Marks one serialised call; records overlap and calls after shut-down.
class Watch {
 public:
  explicit Watch(FakeEngine& f) : f_(f) {
    // fetch_add gives the count before this call, so a second caller arriving while one is inside
    // gets n = 2.
    const int n = f_.inside.fetch_add(1) + 1;
    int prev = f_.max_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once n
    // is stored or another thread has stored a value at least as high.
    while (n > prev && !f_.max_inside.compare_exchange_weak(prev, n)) {
    }
    if (f_.shut_down.load()) f_.called_after_shutdown = true;
    // Sleeps while still counted as inside, which widens the window in which an overlap can be
    // seen.
    if (const int us = f_.call_delay_us.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  }
  ~Watch() { f_.inside.fetch_sub(1); }

 private:
  FakeEngine& f_;
};

}  // namespace

// Takes mu itself, so it must not be called with mu held; the mutex is not recursive.
void Record(const char* name) {
  std::lock_guard<std::mutex> g(Fake().mu);
  Fake().calls.push_back(name);
}

FakeEngine& Fake() {
  // Built on first use and shared by the tests and the C functions for the whole process.
  static FakeEngine f;
  return f;
}

::FlutterEngine FakeHandle() { return reinterpret_cast<FlutterEngine>(&g_handle_storage); }

void FakeEngine::Reply(const FlutterPlatformMessageResponseHandle* handle,
                       const std::vector<uint8_t>& bytes) {
  // Turns the handle back into the record made when it was created, so it must come from there and
  // not have been freed by Reset. The callback runs on the calling thread without mu, so it may
  // call the fake again.
  auto* h = reinterpret_cast<Handle*>(const_cast<FlutterPlatformMessageResponseHandle*>(handle));
  h->callback(bytes.empty() ? nullptr : bytes.data(), bytes.size(), h->user_data);
}

// Restores the defaults: success, a handle written, no delay. Copied records such as args, pointer
// and metrics, and the clock value, keep what was last written.
void FakeEngine::Reset() {
  std::lock_guard<std::mutex> g(mu);
  calls.clear();
  messages.clear();
  responses.clear();
  tasks.clear();
  textures.clear();
  // The fake owns the handles until here; a reply through an older handle is no longer possible
  // afterwards.
  for (Handle* h : handles) delete h;
  handles.clear();
  argv.clear();
  run_result = kSuccess;
  run_writes_handle = true;
  call_result = kSuccess;
  call_delay_us = 0;
  inside = 0;
  max_inside = 0;
  called_after_shutdown = false;
  shut_down = false;
}

}  // namespace deskhost::embedder::testing

using deskhost::embedder::testing::Fake;
using deskhost::embedder::testing::FakeEngine;

extern "C" {

// Copies whatever the tests read later, as the caller's records need not outlive the call. The
// result and the handle are set separately, so a test can combine success with no handle.
FlutterEngineResult FlutterEngineRun(size_t version, const FlutterRendererConfig* config,
                                     const FlutterProjectArgs* args, void* user_data,
                                     FlutterEngine* engine_out) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("Run");
  f.run_version = version;
  f.renderer = *config;
  f.open_gl = config->open_gl;
  f.args = *args;
  // A marker for null, since a std::string cannot be built from a null pointer; it also keeps null
  // apart from an empty path.
  f.assets_path = args->assets_path ? args->assets_path : "<null>";
  f.icu_data_path = args->icu_data_path ? args->icu_data_path : "<null>";
  for (int i = 0; i < args->command_line_argc; ++i) f.argv.push_back(args->command_line_argv[i]);
  if (args->custom_task_runners != nullptr) {
    f.custom_runners_size = args->custom_task_runners->struct_size;
    // Copied by value through both pointers, which may point to the caller's locals.
    f.platform_runner = *args->custom_task_runners->platform_task_runner;
  }
  f.run_user_data = user_data;
  *engine_out = f.run_writes_handle ? deskhost::embedder::testing::FakeHandle() : nullptr;
  return f.run_result;
}

FlutterEngineResult FlutterEngineShutdown(FlutterEngine) {
  FakeEngine& f = Fake();
  {
    deskhost::embedder::testing::Watch watch(f);
    // Set after the Watch has made its check, so the first shutdown is not counted as a late call,
    // while a second one would be.
    f.shut_down = true;
  }
  deskhost::embedder::testing::Record("Shutdown");
  return f.call_result;
}

FlutterEngineResult FlutterEngineSendWindowMetricsEvent(FlutterEngine,
                                                        const FlutterWindowMetricsEvent* event) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("SendWindowMetricsEvent");
  f.metrics = *event;
  return f.call_result;
}

FlutterEngineResult FlutterEngineSendPointerEvent(FlutterEngine, const FlutterPointerEvent* events,
                                                  size_t count) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("SendPointerEvent");
  // Keeps only the first event; the count is stored beside it so a test can see that one was sent.
  f.pointer = events[0];
  f.pointer_count = count;
  return f.call_result;
}

FlutterEngineResult FlutterEngineSendPlatformMessage(FlutterEngine,
                                                     const FlutterPlatformMessage* message) {
  FakeEngine& f = Fake();
  deskhost::embedder::testing::FakeEngine::Message m;
  {
    deskhost::embedder::testing::Watch watch(f);
    m.struct_size = message->struct_size;
    m.channel = message->channel;
    m.size = message->message_size;
    // Noted separately, because a null payload and an empty one both leave bytes empty.
    m.null_payload = message->message == nullptr;
    if (message->message != nullptr)
      m.bytes.assign(message->message, message->message + message->message_size);
    m.handle = message->response_handle;
  }
  // Locked only after the Watch has ended, so waiting for the log does not count as time inside
  // the engine.
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("SendPlatformMessage");
  f.messages.push_back(std::move(m));
  return f.call_result;
}

FlutterEngineResult FlutterEngineSendPlatformMessageResponse(
    FlutterEngine, const FlutterPlatformMessageResponseHandle*, const uint8_t* data, size_t size) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("SendPlatformMessageResponse");
  f.responses.emplace_back(data, data + size);
  return f.call_result;
}

FlutterEngineResult FlutterPlatformMessageCreateResponseHandle(
    FlutterEngine, FlutterDataCallback callback, void* user_data,
    FlutterPlatformMessageResponseHandle** out) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("CreateResponseHandle");
  // Fails before anything is allocated and leaves the output pointer untouched.
  if (f.call_result != kSuccess) return f.call_result;
  auto* h = new FakeEngine::Handle{callback, user_data};
  f.handles.push_back(h);
  *out = reinterpret_cast<FlutterPlatformMessageResponseHandle*>(h);
  return kSuccess;
}

// Frees nothing: the record stays in handles until Reset, which lets a test deliver a reply after
// the release.
FlutterEngineResult FlutterPlatformMessageReleaseResponseHandle(
    FlutterEngine, FlutterPlatformMessageResponseHandle*) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("ReleaseResponseHandle");
  return f.call_result;
}

FlutterEngineResult FlutterEngineRunTask(FlutterEngine, const FlutterTask* task) {
  FakeEngine& f = Fake();
  std::lock_guard<std::mutex> g(f.mu);
  f.calls.push_back("RunTask");
  f.tasks.push_back(*task);
  return f.call_result;
}

uint64_t FlutterEngineGetCurrentTime(void) { return Fake().now.load(); }

// The Watch comes before the lock, so callers waiting for mu already count as inside and an
// overlap is seen. Leaving the function undoes the two in reverse order.
#define DESKHOST_FAKE_TEXTURE_CALL(fn, label)         \
  FlutterEngineResult fn(FlutterEngine, int64_t id) { \
    FakeEngine& f = Fake();                           \
    deskhost::embedder::testing::Watch watch(f);      \
    std::lock_guard<std::mutex> g(f.mu);              \
    f.calls.push_back(label);                         \
    f.textures.push_back(id);                         \
    return f.call_result;                             \
  }
// The three texture functions differ only in their name and log label, and share one list of ids.
DESKHOST_FAKE_TEXTURE_CALL(FlutterEngineRegisterExternalTexture, "RegisterExternalTexture")
DESKHOST_FAKE_TEXTURE_CALL(FlutterEngineUnregisterExternalTexture, "UnregisterExternalTexture")
DESKHOST_FAKE_TEXTURE_CALL(FlutterEngineMarkExternalTextureFrameAvailable,
                           "MarkExternalTextureFrameAvailable")

}  // extern "C"
