// The bytes that a JSON string cannot hold as they are: the quotation mark, the
// backslash and the control characters below 0x20. The store's writer escapes
// them, and finds them sixteen bytes at a time in the long runs of Base64 that
// have none.
//
//   const char* q = text::find_json_special(p, end);  // first such byte, or end
#pragma once

#include "text/scan.hpp"

namespace tolvek::text {

[[nodiscard]] constexpr bool is_json_special(char c) noexcept {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

/// The first byte in [p, end) that a JSON string escapes, or `end`. Reads
/// nothing outside [p, end). Inline: the store's writer runs it over every
/// string of every line it appends.
[[nodiscard]] inline const char* find_json_special(const char* p, const char* end) noexcept {
  return find_first(
      p, end,
      [](auto v) {
#if defined(__SSE2__)
        const __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                            is_control);
#else
        return v;
#endif
      },
      [](char c) { return is_json_special(c); });
}

}  // namespace tolvek::text
