// A recording fake of the engine library's C functions, linked into the
// binding's unit test in place of the real library. It keeps copies of every
// record it is handed, so tests can check them field by field.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "flutter_engine_api.h"

namespace deskhost::embedder::testing {

struct FakeEngine {
  // --- What the binding handed over (guarded by mu). ---
  std::mutex mu;
  std::vector<std::string> calls;
  size_t run_version = 0;
  FlutterRendererConfig renderer{};
  FlutterOpenGLRendererConfig open_gl{};
  FlutterProjectArgs args{};
  std::string assets_path, icu_data_path;
  std::vector<std::string> argv;
  FlutterTaskRunnerDescription platform_runner{};
  size_t custom_runners_size = 0;
  void* run_user_data = nullptr;

  struct Message {
    size_t struct_size = 0;
    std::string channel;
    std::vector<uint8_t> bytes;
    size_t size = 0;
    bool null_payload = false;
    const FlutterPlatformMessageResponseHandle* handle = nullptr;
  };
  std::vector<Message> messages;
  std::vector<std::vector<uint8_t>> responses;
  FlutterPointerEvent pointer{};
  size_t pointer_count = 0;
  FlutterWindowMetricsEvent metrics{};
  std::vector<FlutterTask> tasks;
  std::vector<int64_t> textures;

  struct Handle {
    FlutterDataCallback callback = nullptr;
    void* user_data = nullptr;
  };
  std::vector<Handle*> handles;

  // --- How it answers. ---
  FlutterEngineResult run_result = kSuccess;
  bool run_writes_handle = true;
  FlutterEngineResult call_result = kSuccess;  // every other call
  std::atomic<uint64_t> now{123456789};
  // Sleep inside the sync-taking calls, to widen races in tests.
  std::atomic<int> call_delay_us{0};

  // Concurrency watch over the calls that the binding serialises.
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<bool> called_after_shutdown{false};
  std::atomic<bool> shut_down{false};

  // Delivers a reply to the handle made by the binding, as the engine does.
  void Reply(const FlutterPlatformMessageResponseHandle* handle, const std::vector<uint8_t>& bytes);

  void Reset();
};

FakeEngine& Fake();

// The engine handle the fake writes on a successful run.
::FlutterEngine FakeHandle();

}  // namespace deskhost::embedder::testing
