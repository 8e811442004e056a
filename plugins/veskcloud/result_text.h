// Text handed back by the chat bridge, made safe to show and to send.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumora::plugins::veskcloud {

// `bytes` read as UTF-8 with every invalid sequence (each maximal ill-formed
// subpart: a bad lead byte, a cut sequence, an overlong form, a surrogate or
// a value past U+10FFFF) replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace lumora::plugins::veskcloud
