/*
 * Keeps one iconv descriptor per encoder, opened at construction and reused for each character.
 * When the system offers no such conversion the encoder still exists, but Append answers false.
 */
#include <iconv.h>

#include "host_services/gbk_encoder.h"

namespace deskhost::host_services {

struct GbkEncoder::State {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

GbkEncoder::GbkEncoder() : state_(std::make_unique<State>()) {}

GbkEncoder::~GbkEncoder() {
  if (state_->ok()) iconv_close(state_->cd);
}

bool GbkEncoder::Append(std::string_view character, std::string& out) {
  if (!state_->ok()) return false;
  char buffer[8];
  char* in = const_cast<char*>(character.data());
  size_t in_left = character.size();
  char* dst = buffer;
  size_t dst_left = sizeof buffer;
  iconv(state_->cd, nullptr, nullptr, nullptr, nullptr);  // fresh shift state
  if (iconv(state_->cd, &in, &in_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
      in_left != 0) {
    return false;
  }
  // The buffer size less the room left is what iconv wrote: a two-byte character leaves 6 of 8, so
  // 2 bytes are appended.
  out.append(buffer, sizeof buffer - dst_left);
  return true;
}

}  // namespace deskhost::host_services
