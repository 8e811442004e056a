// Test control of the RTC stand-in, for tests and benchmarks only (the voice
// bridge never uses it). Every function may be called from any thread.
#ifndef STANDIN_RTC_SDK_RTC_STANDIN_CONTROL_H_
#define STANDIN_RTC_SDK_RTC_STANDIN_CONTROL_H_

#include "rtc_engine.h"

extern "C" {

// While `fail` is non-zero, createRtcEngine returns nullptr.
RTC_API void rtc_standin_set_create_fails(int fail);

// The operations called on any engine since the last take, one per line, as
// `name(arg, ...)` with texts as given (null as "null"), then cleared. Writes
// at most `size` bytes (NUL included) into `buffer`; returns the full length.
RTC_API int rtc_standin_take_calls(char* buffer, int size);

// The next call of the engine operation `operation` (its name, such as
// "disableAudio") waits inside the engine, before doing anything, until
// rtc_standin_release_call. One call is held at a time.
RTC_API void rtc_standin_hold_call(const char* operation);
// Blocks until a call is held or `timeout_ms` passed; 1 when one is.
RTC_API int rtc_standin_wait_held(int timeout_ms);
// Lets the held call go on and arms nothing.
RTC_API void rtc_standin_release_call();

// Delivers events on the event thread of every initialised engine. `json` is
// one event object of the schedule's form (see README.md) or an array of
// them, played at once in order; "repeat": n plays an object n times. Returns
// the number of engines reached, or -1 when `json` is malformed.
RTC_API int rtc_standin_emit(const char* json);

// Engines created and not yet released.
RTC_API int rtc_standin_live_engines();

// Blocks until every event queued so far on every engine has been delivered
// or `timeout_ms` passed; 1 when they were.
RTC_API int rtc_standin_wait_idle(int timeout_ms);
}

#endif  // STANDIN_RTC_SDK_RTC_STANDIN_CONTROL_H_
