// Character classes shared by the YAML reader and the two writers.
#pragma once

namespace vx::yaml {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters that YAML either cannot carry raw or that would fool a terminal,
// so the writers escape them: C0 controls, DEL, C1 controls (NEL is a YAML 1.1
// line break), the line and paragraph separators, the bidirectional
// embeddings, overrides and isolates, the byte order mark and the two
// non-characters YAML excludes.
inline bool mustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

}  // namespace vx::yaml
