// Text at the Windows API boundary: the host's strings are UTF-8, the
// system's wide functions take UTF-16, and failures come as error codes
// whose text the system supplies. Windows builds only.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deskhost::win {

// UTF-16 form of UTF-8 `text`; malformed bytes become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);

// UTF-8 form of UTF-16 `text`; lone surrogates become U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

// The system's own text for error `code` (GetLastError's value), without
// the line break the system ends it with; "error <code>" when it has none.
std::string SystemErrorText(uint32_t code);

// SystemErrorText of the calling thread's last error.
std::string LastErrorText();

}  // namespace deskhost::win
