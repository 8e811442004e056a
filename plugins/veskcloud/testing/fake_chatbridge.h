// A stand-in chatbridge library for the plugin's tests: the same 23 exports,
// recording each call and answering what the test set. The test links it
// and the plugin loads the same file by name, so both see one copy.
//
// Threads: any thread; calls are recorded under a lock. The Fire* functions
// call the plugin's callbacks on the calling thread, as the library's
// threads would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The test controls are exported beside the bridge's own list of exports.
#if defined(_WIN32) && defined(FAKE_CHATBRIDGE_BUILDING)
#define FAKE_CHATBRIDGE_API __declspec(dllexport)
#elif defined(_WIN32)
#define FAKE_CHATBRIDGE_API __declspec(dllimport)
#else
#define FAKE_CHATBRIDGE_API __attribute__((visibility("default")))
#endif

namespace fake_chatbridge {

struct Call {
  std::string name;
  std::vector<std::string> args;  // integers in decimal, texts as given
};

FAKE_CHATBRIDGE_API void Reset();
FAKE_CHATBRIDGE_API std::vector<Call> Calls();
// Bytes written into every buffer (without the terminating zero).
FAKE_CHATBRIDGE_API void SetResultBytes(const std::string& bytes);
// A length returned instead of the real one; nothing is written then.
FAKE_CHATBRIDGE_API void SetReturnedLength(std::optional<size_t> length);
// What the flag and integer exports return.
FAKE_CHATBRIDGE_API void SetFlagResult(int32_t flag);
FAKE_CHATBRIDGE_API void SetIntResult(int32_t value);

// Calls the function in a slot; false when the slot is empty.
FAKE_CHATBRIDGE_API bool FireConnect(int32_t status);
FAKE_CHATBRIDGE_API bool FireMessage(const char* json);
FAKE_CHATBRIDGE_API bool FireProgress(const char* json, int32_t percent);
FAKE_CHATBRIDGE_API bool FireSuccess(const char* json, int32_t code);
FAKE_CHATBRIDGE_API bool FireFailure(const char* json, int32_t code);

}  // namespace fake_chatbridge
