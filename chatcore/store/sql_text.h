// Statement text assembled at compile time from literal pieces and named
// numbers, so a status constant and the SQL that stores it cannot drift
// apart while the statement stays one fixed string.
//
// Threads: constants only; any thread.
#pragma once

#include <cstddef>

namespace VeskIM::sql_text {

template <size_t N>
struct Text {
  char chars[N] = {};
  constexpr Text() = default;
  constexpr Text(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr size_t length = N - 1;
  constexpr const char* c_str() const { return chars; }
};

constexpr size_t DigitCount(long long v) {
  size_t n = v < 0 ? 2 : 1;
  for (long long x = v < 0 ? -v : v; x >= 10; x /= 10) ++n;
  return n;
}

// The decimal text of V, as the statement would spell it.
template <long long V>
constexpr auto Number() {
  Text<DigitCount(V) + 1> t;
  long long x = V < 0 ? -V : V;
  size_t i = DigitCount(V);
  t.chars[i] = '\0';
  do {
    t.chars[--i] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x != 0);
  if (V < 0) t.chars[0] = '-';
  return t;
}

template <Text... Parts>
struct Joined {
  static constexpr auto text = [] {
    Text<(Parts.length + ... + 0) + 1> t;
    size_t k = 0;
    auto append = [&](const auto& p) {
      for (size_t i = 0; i < p.length; ++i) t.chars[k++] = p.chars[i];
    };
    (append(Parts), ...);
    t.chars[k] = '\0';
    return t;
  }();
};

// Sql<"... send_status=", Number<kSentSent>(), " WHERE id=?"> is the joined
// text, a null-terminated string with static storage.
template <Text... Parts>
inline constexpr const char* Sql = Joined<Parts...>::text.chars;

}  // namespace VeskIM::sql_text
