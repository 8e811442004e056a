/*
 * Builds the variable parts of SQL statements as text: LIKE patterns for binding, number lists and
 * parameter marks. The functions share no state.
 */
#include "chatcore/store/store_sql.h"

namespace VeskIM::store_sql {

// The word "50%" becomes "%50\%%" with escaped set. An empty word gives "%%", which matches any
// text that is not NULL.
LikePattern ContainsPattern(const std::string& word) {
  LikePattern p;
  p.pattern.reserve(word.size() + 4);
  p.pattern.push_back('%');
  for (char c : word) {
    if (c == '_' || c == '%') {
      p.pattern.push_back('\\');
      p.escaped = true;
    }
    p.pattern.push_back(c);
  }
  p.pattern.push_back('%');
  return p;
}

const char* EscapeClause(const LikePattern& p) { return p.escaped ? " ESCAPE '\\'" : ""; }

std::string TypeList(const std::vector<int32_t>& types) {
  std::string out;
  for (int32_t t : types) {
    if (t < 0 || t > 99) continue;
    // Testing the output rather than the position avoids a leading comma after skipped values:
    // {-1, 3, 100, 1} gives "3,1".
    if (!out.empty()) out.push_back(',');
    out += std::to_string(t);
  }
  return out;
}

std::string IdList(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    if (id <= 0) continue;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(id);
  }
  return out;
}

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace VeskIM::store_sql
