// Pieces of assembled statements. Values from outside never enter statement
// text: search words become bound LIKE patterns, texts are bound; only
// numbers formatted here are pasted into IN(...) lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VeskIM::store_sql {

// "%" + word + "%" with every "_" and "%" escaped by a backslash; `escaped`
// tells whether the " ESCAPE '\'" clause is needed. Quotes stay as they are:
// the pattern is bound, not quoted.
struct LikePattern {
  std::string pattern;
  bool escaped = false;
};
LikePattern ContainsPattern(const std::string& word);

// The clause that follows "LIKE ?": " ESCAPE '\'" or nothing.
const char* EscapeClause(const LikePattern& p);

// Decimal, comma-separated conversation types, only those in 0 to 99.
std::string TypeList(const std::vector<int32_t>& types);

// Decimal, comma-separated ids above 0.
std::string IdList(const std::vector<int64_t>& ids);

// "?,?,?" with `n` marks.
std::string Marks(size_t n);

}  // namespace VeskIM::store_sql
