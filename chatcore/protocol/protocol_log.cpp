#include "chatcore/protocol/protocol_log.h"

#include "chatcore/platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace VeskCloud {
namespace {

struct SinkSlot {
  std::mutex mutex;  // guards sink and context; never held while the sink runs
  ProtocolLogSink sink = nullptr;
  void* context = nullptr;
};

SinkSlot& Slot() {
  static SinkSlot slot;
  return slot;
}

std::atomic<int> g_level{2};

}  // namespace

void SetProtocolLogSink(ProtocolLogSink sink, void* context) {
  SinkSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.sink = sink;
  slot.context = context;
}

void SetProtocolLogLevel(int level) { g_level.store(level); }
int ProtocolLogLevel() { return g_level.load(); }

void ProtoLog(const char* format, ...) {
  const int level = g_level.load();
  if (level <= 0) return;
  // "P-reason" lines are the chatty class and need the full level.
  if (level < 2 && std::strncmp(format, "P-reason", 8) == 0) return;
  SinkSlot& slot = Slot();
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Called outside the lock: ProtoLog runs under the channel and socket
  // locks, and a sink that waits for a lock held by a user callback must
  // not stop every other logging thread with it.
  ProtocolLogSink sink;
  void* context;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    sink = slot.sink;
    context = slot.context;
  }
  if (sink != nullptr) {
    sink(line, context);
  } else {
    VeskIM::Log(VeskIM::kLogError, "protocol", "%s", line);
  }
}

}  // namespace VeskCloud
