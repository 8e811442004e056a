#include "plugins/veskcloud/result_buffer.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "plugins/veskcloud/veskcloud_plugin.h"

namespace lumora::plugins::veskcloud {
namespace {

// Owned by the process; never destroyed, so a handler still running while
// static objects are torn down at exit finds it intact.
struct ListPool {
  std::mutex mutex;
  std::vector<char*> resting;  // at most kListPoolBuffers, guarded by mutex
};

ListPool& Pool() {
  static ListPool* pool = new ListPool;
  return *pool;
}

char* Allocate(size_t bytes) {
  // calloc: a block this large comes as fresh pages the system has zeroed,
  // so nothing is written until the bridge writes.
  auto* data = static_cast<char*>(std::calloc(bytes, 1));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

}  // namespace

ResultBuffer::ResultBuffer(char* data, size_t size, bool pooled)
    : data_(data), size_(size), pooled_(pooled), reached_(size) {}

ResultBuffer::ResultBuffer(ResultBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), pooled_(other.pooled_), reached_(other.reached_) {
  other.data_ = nullptr;
}

ResultBuffer ResultBuffer::Record() {
  return ResultBuffer(Allocate(kRecordBufferBytes), kRecordBufferBytes, false);
}

ResultBuffer ResultBuffer::List() {
  ListPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.resting.empty()) {
      char* data = pool.resting.back();
      pool.resting.pop_back();
      return ResultBuffer(data, kListBufferBytes, true);
    }
  }
  return ResultBuffer(Allocate(kListBufferBytes), kListBufferBytes, true);
}

ResultBuffer::~ResultBuffer() {
  if (data_ == nullptr) return;
  if (pooled_ && reached_ <= kListPoolKeepBytes) {
    ListPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.resting.size() < kListPoolBuffers) {
      pool.resting.push_back(data_);
      return;
    }
  }
  std::free(data_);
}

size_t PooledListBuffers() {
  ListPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.resting.size();
}

}  // namespace lumora::plugins::veskcloud
