// The bytes that a JSON string cannot hold as they are: the quotation mark, the
// backslash and the control characters below 0x20. The store's writer escapes
// them; its reader's fast path looks for them to find where a string ends.
//
//   const char* q = text::find_json_special(p, end);  // first such byte, or end
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::text {

[[nodiscard]] constexpr bool is_json_special(char c) noexcept {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

/// The first byte in [p, end) that a JSON string escapes, or `end`. Reads
/// nothing outside [p, end). Inline: the store's writer and reader run it over
/// every string of every line.
[[nodiscard]] inline const char* find_json_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const auto hits = [](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), is_control);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
  };
  const char* const start = p;
  for (; end - p >= 16; p += 16) {
    if (const std::uint32_t m = hits(p)) return p + __builtin_ctz(m);
  }
  if (p == end) return end;
  if (end - start >= 16) {
    // The last, overlapping block covers the tail; its bytes before `p` are checked already.
    const char* const last = end - 16;
    if (const std::uint32_t m = hits(last) >> (p - last)) return p + __builtin_ctz(m);
    return end;
  }
#endif
  for (; p < end; ++p) {
    if (is_json_special(*p)) return p;
  }
  return end;
}

}  // namespace tolvek::text
