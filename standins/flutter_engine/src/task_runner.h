// The engine's side of the host's platform task runner: every piece of work
// that must reach the host on its platform thread is stored here under a
// task number and posted through the host's post_task_callback with a target
// time on the engine clock; it runs when the host calls
// FlutterEngineRunTask with that number, once.
#ifndef STANDIN_FLUTTER_ENGINE_TASK_RUNNER_H_
#define STANDIN_FLUTTER_ENGINE_TASK_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "flutter_engine_api.h"

namespace standin {

class Transcript;

class PlatformTaskRunner {
 public:
  // `platform_thread` is the thread that started the engine.
  PlatformTaskRunner(const FlutterTaskRunnerDescription& host, std::thread::id platform_thread,
                     Transcript* transcript);

  // Any engine thread. Stores `work` and posts it for now + delay. Returns
  // the task number, or 0 after Stop (the work is dropped).
  uint64_t Post(std::function<void()> work,
                std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));

  // Platform thread (inside FlutterEngineRunTask). Runs the task outside
  // the lock. Unknown, foreign or already-run tasks: kInvalidArguments.
  FlutterEngineResult Run(const FlutterTask& task);

  // Any thread. Drops the tasks not yet run and refuses new ones.
  void Stop();

  FlutterTaskRunner handle() { return reinterpret_cast<FlutterTaskRunner>(this); }
  size_t pending() const;

 private:
  const FlutterTaskRunnerDescription host_;
  const std::thread::id platform_thread_;
  Transcript* const transcript_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::function<void()>> tasks_;  // GUARDED_BY(mu_)
  uint64_t next_ = 1;                                // GUARDED_BY(mu_)
  bool stopped_ = false;                             // GUARDED_BY(mu_)
  bool warned_off_thread_ = false;                   // GUARDED_BY(mu_)
};

}  // namespace standin

#endif
