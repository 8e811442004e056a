#include "chatcore/store/store_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace VeskIM {
namespace {

struct SinkSlot {
  std::mutex mu;
  StoreLogSink sink = nullptr;
  void* context = nullptr;
};

SinkSlot& Slot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace

void SetStoreLogSink(StoreLogSink sink, void* context) {
  SinkSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.sink = sink;
  slot.context = context;
}

void StoreLog(const char* format, ...) {
  SinkSlot& slot = Slot();
  StoreLogSink sink;
  void* context;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    sink = slot.sink;
    context = slot.context;
  }
  if (sink == nullptr) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line, context);
}

}  // namespace VeskIM
