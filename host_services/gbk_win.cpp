#include <windows.h>

#include "host_services/gbk_encoder.h"

namespace deskhost::host_services {
namespace {

// The system's code page for GBK.
constexpr UINT kGbkCodePage = 936;
// GBK spends at most two bytes on a character.
constexpr int kMostGbkBytes = 2;

}  // namespace

struct GbkEncoder::State {};

GbkEncoder::GbkEncoder() = default;
GbkEncoder::~GbkEncoder() = default;

bool GbkEncoder::Append(std::string_view character, std::string& out) {
  // Strict decoding: an overlong form, a surrogate or a value past U+10FFFF
  // is refused here as iconv refuses it, instead of becoming U+FFFD.
  wchar_t wide[2];
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, character.data(),
                                          static_cast<int>(character.size()), wide, 2);
  if (units <= 0) return false;
  char buffer[kMostGbkBytes * 2];
  BOOL used_default = FALSE;
  // No best-fit: a character GBK lacks must not turn into a look-alike.
  const int n = ::WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide, units, buffer,
                                      sizeof buffer, nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  out.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace deskhost::host_services
