// A fake host for the engine's tests: fills the start records like the real
// host, keeps the posted tasks and runs them on the calling thread in
// target-time order, records platform messages and replies, and gives the
// render thread fake OpenGL functions that record what they were asked.
// Thread: one test thread drives it (it is the platform thread); the
// engine's callbacks into it are locked.
#ifndef STANDIN_FLUTTER_ENGINE_TESTING_FAKE_HOST_H_
#define STANDIN_FLUTTER_ENGINE_TESTING_FAKE_HOST_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flutter_engine_api.h"

namespace standin::testing {

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();

  // The records Run passes; tests may spoil them before calling Run.
  FlutterRendererConfig config{};
  FlutterProjectArgs args{};
  FlutterCustomTaskRunners runners{};
  FlutterTaskRunnerDescription platform{};
  std::string assets_path;  // a fresh folder, removed by the destructor
  std::string icu_path;
  std::vector<std::string> argv{"", "--disable-dart-asserts", "--disable-observatory"};
  FlutterEngine engine = nullptr;

  // Calls FlutterEngineRun with the records above.
  FlutterEngineResult Run(size_t version = FLUTTER_ENGINE_VERSION);
  FlutterEngineResult Shutdown();

  struct Posted {
    FlutterTask task;
    uint64_t target_ns;
    uint64_t posted_ns;  // engine clock when the host got it
    std::thread::id thread;
  };
  std::vector<Posted> posted() const;
  // Runs every task due now, earliest target first (ties in posting
  // order); returns how many ran. FlutterEngineRunTask results land in
  // run_results().
  size_t RunDueTasks();
  // Runs due tasks until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  std::vector<FlutterEngineResult> run_results() const;

  struct Message {
    std::string channel;
    std::vector<uint8_t> data;
    const FlutterPlatformMessageResponseHandle* handle;
    std::thread::id thread;
  };
  std::vector<Message> messages() const;

  // Sends a message with a fresh response handle; replies land in
  // replies_for(tag).
  FlutterEngineResult SendWithReply(const std::string& channel, const std::vector<uint8_t>& data,
                                    int tag,
                                    FlutterPlatformMessageResponseHandle** handle_out = nullptr);
  struct Reply {
    int tag;
    std::vector<uint8_t> data;
    std::thread::id thread;
  };
  std::vector<Reply> replies() const;

  // Fake GL, as the render thread used it.
  struct Gl {
    std::atomic<int> make_current{0}, clear_current{0}, present{0}, resource_current{0};
    std::atomic<int> clears{0};
    std::atomic<bool> in_order{true};  // make_current / present / clear_current pairing
    std::array<float, 4> last_color{};
    std::mutex mu;
    std::vector<std::string> resolved;
    std::vector<std::array<int64_t, 3>> texture_requests;  // id, width, height
  };
  Gl& gl() { return gl_; }
  bool texture_answer = true;  // what the external texture callback answers
  std::atomic<bool> make_current_answer{true};

  std::thread::id platform_thread() const { return platform_thread_; }

 private:
  static bool MakeCurrent(void* self);
  static bool ClearCurrent(void* self);
  static bool Present(void* self);
  static uint32_t Fbo(void* self);
  static bool MakeResourceCurrent(void* self);
  static void* Resolve(void* self, const char* name);
  static bool TextureFrame(void* self, int64_t id, size_t w, size_t h, FlutterOpenGLTexture* out);
  static bool RunsOnCurrentThread(void* self);
  static void PostTask(FlutterTask task, uint64_t target, void* self);
  static void OnMessage(const FlutterPlatformMessage* message, void* self);
  static void OnReply(const uint8_t* data, size_t size, void* user_data);

  std::vector<const char*> argv_ptrs_;
  std::thread::id platform_thread_;
  mutable std::mutex mu_;
  std::vector<Posted> posted_;
  std::vector<bool> ran_;
  std::vector<FlutterEngineResult> run_results_;
  std::vector<Message> messages_;
  std::vector<Reply> replies_;
  std::vector<std::unique_ptr<std::pair<FakeHost*, int>>> reply_cells_;
  Gl gl_;
  std::atomic<int> current_depth_{0};
};

}  // namespace standin::testing

#endif
