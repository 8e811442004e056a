#pragma once
// Force-included ahead of everything in the host integration tests (a
// compile option of host_harness): a RapidJSON assertion, such as a member
// that is missing from an answer or has another type, throws instead of
// aborting. GoogleTest then fails that one test, and unwinding still runs
// HostProcess's destructor, which ends the program under test.

#include <stdexcept>

#define RAPIDJSON_ASSERT(x) \
  ((x) ? static_cast<void>(0) : throw std::logic_error("JSON check failed: " #x))
