// The search for the first byte of a class, sixteen bytes at a time: the loop
// that the HTML and JSON escape scans share, each with its own byte class.
//
//   const char* q = text::find_first(p, end, [](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('%')); },
//                                    [](char c) { return c == '%'; });
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::text {

/// The first byte in [p, end) of a class, or `end`; reads nothing outside
/// [p, end). `in_class_16` maps sixteen bytes to 0xFF in those of the class
/// and 0 in the others; `in_class` tests one byte, for texts shorter than sixteen.
template <class InClass16, class InClass>
[[nodiscard]] inline const char* find_first(const char* p, const char* end, [[maybe_unused]] InClass16 in_class_16,
                                            InClass in_class) noexcept {
#if defined(__SSE2__)
  const auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(in_class_16(v)));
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
    if (in_class(*p)) return p;
  }
  return end;
}

}  // namespace tolvek::text
