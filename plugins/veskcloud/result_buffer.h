// Buffers the chat bridge writes a result into, one per call.
#pragma once

#include <cstddef>

namespace lumora::plugins::veskcloud {

// A list buffer is 50 MiB of address space. A fresh one costs a page fault
// for every page the result reaches, so list buffers are lent from a small
// pool shared by all handler threads (every call runs on a thread of its own)
// and come back when the lease ends. A buffer whose result reached past
// kListPoolKeepBytes is let go instead, so one long list does not keep its
// pages resident for the life of the process. Only the first `length` bytes
// of a result are ever read, so a lent buffer is not cleared.
class ResultBuffer {
 public:
  static ResultBuffer Record();  // kRecordBufferBytes, zeroed, never pooled
  static ResultBuffer List();    // kListBufferBytes, from the pool

  ResultBuffer(ResultBuffer&& other) noexcept;
  ResultBuffer& operator=(ResultBuffer&&) = delete;
  ResultBuffer(const ResultBuffer&) = delete;
  ~ResultBuffer();

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // How far the bridge wrote; decides whether a list buffer goes back.
  void set_reached(size_t bytes) { reached_ = bytes; }

 private:
  ResultBuffer(char* data, size_t size, bool pooled);

  char* data_;
  size_t size_;
  bool pooled_;
  size_t reached_;
};

inline constexpr size_t kListPoolKeepBytes = size_t{1} << 20;
inline constexpr size_t kListPoolBuffers = 4;

// List buffers resting in the pool now (tests).
size_t PooledListBuffers();

}  // namespace lumora::plugins::veskcloud
