#include "plugins/veskcloud/result_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/veskcloud/veskcloud_plugin.h"

namespace lumora::plugins::veskcloud {
namespace {

// The pool holds at most kListPoolBuffers however many calls ran at once,
// lends a resting buffer before allocating, and keeps none that a long
// result reached.
TEST(ResultBufferTest, ThePoolIsBoundedAndKeepsOnlyShortResults) {
  {
    std::vector<ResultBuffer> leases;
    for (size_t i = 0; i < kListPoolBuffers + 3; ++i) leases.push_back(ResultBuffer::List());
    for (const auto& b : leases) EXPECT_EQ(b.size(), kListBufferBytes);
    for (auto& b : leases) b.set_reached(16);
  }
  EXPECT_EQ(PooledListBuffers(), kListPoolBuffers);

  const char* resting = nullptr;
  {
    ResultBuffer b = ResultBuffer::List();
    resting = b.data();
    EXPECT_EQ(PooledListBuffers(), kListPoolBuffers - 1);
    b.set_reached(kListPoolKeepBytes + 1);
  }
  EXPECT_EQ(PooledListBuffers(), kListPoolBuffers - 1) << "a long result's buffer was kept";
  {
    ResultBuffer b = ResultBuffer::List();
    EXPECT_NE(b.data(), resting);
    b.set_reached(kListPoolKeepBytes);
  }
  EXPECT_EQ(PooledListBuffers(), kListPoolBuffers - 1);

  ResultBuffer record = ResultBuffer::Record();
  EXPECT_EQ(record.size(), kRecordBufferBytes);
  EXPECT_EQ(record.data()[0], 0);
  EXPECT_EQ(record.data()[kRecordBufferBytes - 1], 0);
}

#if defined(__linux__)
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// What a long result made resident goes with its buffer; a short result's
// buffer rests in the pool with only the pages it reached.
TEST(ResultBufferTest, ALongResultsPagesAreNotKept) {
  // A sanitizer's allocator decides what a freed block leaves resident
  // (GCC and Clang name the sanitizers differently).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator decides what a freed block leaves resident";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator decides what a freed block leaves resident";
#endif
#endif
  const struct {
    size_t written;
    long most_kept_kib;
  } kCases[] = {{16u << 20, 4 * 1024}, {kListPoolKeepBytes, 2 * 1024}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    const long before = ResidentKiB();
    ASSERT_GT(before, 0);
    {
      ResultBuffer b = ResultBuffer::List();
      std::memset(b.data(), 'y', c.written);
      b.set_reached(c.written);
    }
    EXPECT_LT(ResidentKiB() - before, c.most_kept_kib);
  }
}
#endif

}  // namespace
}  // namespace lumora::plugins::veskcloud
