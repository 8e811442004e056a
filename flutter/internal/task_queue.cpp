#include "flutter/internal/task_queue.h"

#include <algorithm>
#include <cassert>

namespace deskhost::internal {
namespace {

// std heap algorithms build a max-heap, so "greater" puts the earliest on top.
bool Later(const ScheduledTask& a, const ScheduledTask& b) {
  if (a.fire_time != b.fire_time) return a.fire_time > b.fire_time;
  return a.sequence > b.sequence;
}

}  // namespace

void TaskQueue::Push(EngineTask task, TimePoint fire_time) {
  heap_.push_back(ScheduledTask{task, fire_time, next_sequence_++});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

ScheduledTask TaskQueue::Pop() {
  assert(!heap_.empty());
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  ScheduledTask top = heap_.back();
  heap_.pop_back();
  return top;
}

}  // namespace deskhost::internal
