// The creation entry point, the registry of live engines and the test
// control exports.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "engine.h"
#include "rtc_standin_control.h"

namespace standin {
namespace {

// Shared by every engine and the control exports. Emit takes an engine's mutex while this one is
// held, so engine code must not record a call or unregister while holding its own mutex.
struct Registry {
  std::mutex mutex;
  std::set<Engine*> engines;  // GUARDED_BY(mutex)
  std::string calls;          // GUARDED_BY(mutex)
  bool create_fails = false;  // GUARDED_BY(mutex)
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: engines may outlive statics
  return *r;
}

// One operation a test keeps its next caller in, until it lets go.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  std::string operation;  // GUARDED_BY(mutex); empty: nothing armed
  bool holding = false;   // GUARDED_BY(mutex)
};

Hold& hold() {
  // Never freed, so a caller parked in the wait cannot lose its mutex or condition variable at
  // exit.
  static Hold* h = new Hold();
  return *h;
}

// Keeps the caller while `line` is a call of the armed operation.
void HoldIfArmed(const std::string& line) {
  Hold& h = hold();
  std::unique_lock<std::mutex> lock(h.mutex);
  // While one caller is held, others pass straight through.
  if (h.operation.empty() || h.holding) return;
  // The bracket is part of the comparison, so arming "enableAudio" does not catch
  // "enableAudioVolumeIndication(200, 3, true)".
  if (line.compare(0, h.operation.size() + 1, h.operation + "(") != 0) return;
  h.holding = true;
  h.cv.notify_all();
  // Clearing the armed name is what lets the caller go; arming a different name meanwhile keeps it
  // here.
  h.cv.wait(lock, [&] { return h.operation.empty(); });
  h.holding = false;
}

}  // namespace

void RecordCall(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().calls += line;
    registry().calls += '\n';
  }
  // Held only after the log lock is released: the held call can already be read from the log, and
  // other calls can still be recorded.
  HoldIfArmed(line);
}

void RegisterEngine(Engine* engine) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().engines.insert(engine);
}

void UnregisterEngine(Engine* engine) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().engines.erase(engine);
}

bool CreateFails() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().create_fails;
}

}  // namespace standin

extern "C" {

RTC_API agora::rtc::IRtcEngine* createRtcEngine() {
  if (standin::CreateFails()) return nullptr;
  return new standin::Engine();
}

RTC_API void rtc_standin_set_create_fails(int fail) {
  std::lock_guard<std::mutex> lock(standin::registry().mutex);
  standin::registry().create_fails = fail != 0;
}

RTC_API int rtc_standin_take_calls(char* buffer, int size) {
  std::string calls;
  {
    std::lock_guard<std::mutex> lock(standin::registry().mutex);
    // Taking and clearing are one step, so a line recorded meanwhile goes to the next take.
    calls.swap(standin::registry().calls);
  }
  if (buffer != nullptr && size > 0) {
    // With size 8 and a log of 20 characters, 7 and the NUL are written and 20 is returned; the
    // rest is gone, as the log was already emptied.
    const size_t n = std::min(calls.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, calls.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(calls.size());
}

RTC_API void rtc_standin_hold_call(const char* operation) {
  standin::Hold& h = standin::hold();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Null or empty text disarms, which is how rtc_standin_release_call works.
  h.operation = operation != nullptr ? operation : "";
  h.cv.notify_all();
}

RTC_API int rtc_standin_wait_held(int timeout_ms) {
  standin::Hold& h = standin::hold();
  std::unique_lock<std::mutex> lock(h.mutex);
  return h.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return h.holding; }) ? 1
                                                                                               : 0;
}

RTC_API void rtc_standin_release_call() { rtc_standin_hold_call(""); }

RTC_API int rtc_standin_emit(const char* json) {
  std::vector<standin::ScriptEvent> events;
  std::string error;
  // Parsed before any engine is touched, so malformed input delivers nothing.
  if (json == nullptr || !standin::ParseScript(json, events, error)) return -1;
  // Engines are released only by their owners, never while a test emits.
  std::lock_guard<std::mutex> lock(standin::registry().mutex);
  int reached = 0;
  for (standin::Engine* e : standin::registry().engines) reached += e->Emit(events) ? 1 : 0;
  return reached;
}

RTC_API int rtc_standin_live_engines() {
  std::lock_guard<std::mutex> lock(standin::registry().mutex);
  return static_cast<int>(standin::registry().engines.size());
}

RTC_API int rtc_standin_wait_idle(int timeout_ms) {
  std::set<standin::Engine*> engines;
  {
    std::lock_guard<std::mutex> lock(standin::registry().mutex);
    // Waits on a copy without the registry lock: a handler being waited for may call an engine
    // operation, which needs that lock to record itself.
    engines = standin::registry().engines;
  }
  for (standin::Engine* e : engines) {
    if (!e->WaitIdle(std::chrono::milliseconds(timeout_ms))) return 0;
  }
  return 1;
}
}
