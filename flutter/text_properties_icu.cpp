// Character properties through ICU.
#include <unicode/uchar.h>

#include "flutter/text_editing.h"

namespace deskhost {

bool IsWhiteSpace(char32_t codepoint) {
  // A char32_t can hold values above the Unicode range; they are answered here, before the cast to
  // ICU's signed type.
  if (codepoint > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(codepoint), UCHAR_WHITE_SPACE) != 0;
}

char32_t SimpleUpperCase(char32_t codepoint) {
  if (codepoint > 0x10FFFF) return codepoint;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(codepoint)));
}

}  // namespace deskhost
