// Engine tasks waiting for their time, earliest first.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "flutter/internal/clock.h"

namespace deskhost::internal {

// One engine task exactly as the engine posted it.
struct EngineTask {
  void* runner = nullptr;
  uint64_t task = 0;
};

struct ScheduledTask {
  EngineTask value;
  TimePoint fire_time;
  uint64_t sequence = 0;  // order of posting: keeps equal fire times FIFO
};

// A min-heap on (fire_time, sequence). Not synchronised: the EventLoop guards
// it with its own mutex.
class TaskQueue {
 public:
  void Push(EngineTask task, TimePoint fire_time);

  // The earliest task, if any.
  const ScheduledTask* Top() const { return heap_.empty() ? nullptr : &heap_.front(); }

  // Removes and returns the earliest task. REQUIRES: !empty().
  ScheduledTask Pop();

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

 private:
  std::vector<ScheduledTask> heap_;
  uint64_t next_sequence_ = 0;
};

}  // namespace deskhost::internal
