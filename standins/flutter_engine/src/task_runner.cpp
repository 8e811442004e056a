/*
 * Holds posted work in a map keyed by task number and hands each entry out at most once: Post adds
 * it, Run takes it out and calls it, and Stop empties the map. One mutex guards the state, and it
 * is released before the host's callback or the work is called, so both may call back into the
 * runner.
 */
#include "task_runner.h"

#include <algorithm>

#include "transcript.h"

namespace standin {

PlatformTaskRunner::PlatformTaskRunner(const FlutterTaskRunnerDescription& host,
                                       std::thread::id platform_thread, Transcript* transcript)
    : host_(host), platform_thread_(platform_thread), transcript_(transcript) {}

uint64_t PlatformTaskRunner::Post(std::function<void()> work, std::chrono::nanoseconds delay) {
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // 0 cannot be mistaken for a task, because next_ starts at 1.
    if (stopped_) return 0;
    number = next_++;
    tasks_.emplace(number, std::move(work));
  }
  // The target is read after storing, so a host that runs the task from
  // inside the callback finds it.
  const uint64_t target =
      FlutterEngineGetCurrentTime() + static_cast<uint64_t>(std::max<int64_t>(0, delay.count()));
  host_.post_task_callback(FlutterTask{handle(), number}, target, host_.user_data);
  return number;
}

FlutterEngineResult PlatformTaskRunner::Run(const FlutterTask& task) {
  std::function<void()> work;
  bool report_thread = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (task.runner != handle()) return kInvalidArguments;
    auto it = tasks_.find(task.task);
    if (it == tasks_.end()) return kInvalidArguments;
    work = std::move(it->second);
    tasks_.erase(it);
    // Running on another thread is reported once, and the task still runs.
    if (std::this_thread::get_id() != platform_thread_ && !warned_off_thread_) {
      warned_off_thread_ = true;
      report_thread = true;
    }
  }
  if (report_thread) {
    rapidjson::Document d(rapidjson::kObjectType);
    d.AddMember("what", "task run off the platform thread", d.GetAllocator());
    transcript_->Append("anomaly", std::move(d));
  }
  work();
  return kSuccess;
}

void PlatformTaskRunner::Stop() {
  // Declared before the lock so that it is destroyed after the unlock; destructors of captured
  // objects then run without mu_ held.
  std::map<uint64_t, std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  dropped.swap(tasks_);
}

size_t PlatformTaskRunner::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

}  // namespace standin
