// The system's side of GBK conversion: one whole UTF-8 character at a time.
// gbk_iconv.cpp (iconv) and gbk_win.cpp (code page 936) implement it.
//
// Threads: one encoder per call of Utf8ToGbk, used by that thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace deskhost::host_services {

class GbkEncoder {
 public:
  GbkEncoder();
  ~GbkEncoder();
  GbkEncoder(const GbkEncoder&) = delete;
  GbkEncoder& operator=(const GbkEncoder&) = delete;

  // Appends the GBK form of `character` (one complete UTF-8 sequence of two
  // to four bytes); false, with nothing appended, when GBK has none or the
  // sequence is not valid UTF-8.
  bool Append(std::string_view character, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace deskhost::host_services
