// The scanning kernels of the store pass: the digit and line searches that run
// over every line of every pass, kept inline so that the fast path compiles them
// into its loop. (The search for a string's end is text::find_json_special,
// which the writer's escape scan shares.)
//
//   std::size_t n = detail::count_digits(p, end);   // length of the digit run at p
//   std::uint64_t id = detail::parse_digits(p, n);
//   detail::line_bounds b = detail::bounds_of(p, end);  // where the line stops, where the next starts
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::store::detail {

/// The number of ASCII digits at `p`, up to 32 and never past `end`. May read up
/// to 32 bytes from `p`.
inline std::size_t count_digits(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const auto digit_mask = [&](const char* at) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v)));
  };
  const std::uint32_t mask = digit_mask(p) | (digit_mask(p + 16) << 16);
  n = mask == UINT32_MAX ? 32 : static_cast<std::size_t>(__builtin_ctz(~mask));
#else
  while (n < 32 && p + n < end && p[n] >= '0' && p[n] <= '9') {
    ++n;
  }
#endif
  return std::min(n, static_cast<std::size_t>(end - p));
}

/// The value of eight ASCII digits, without a chain of eight multiplications.
inline std::uint64_t parse_eight_digits(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

/// The value of `count` (at most 20) digits that are known not to exceed the
/// largest 64-bit value.
inline std::uint64_t parse_digits(const char* p, std::size_t count) {
  std::uint64_t value = 0;
  const std::size_t lead = count % 8;
  for (std::size_t i = 0; i < lead; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(p[i] - '0');
  }
  for (std::size_t i = lead; i < count; i += 8) {
    value = value * 100000000ULL + parse_eight_digits(p + i);
  }
  return value;
}

/// Where the line starting at `p` ends (before its CR LF or LF) and where the next
/// one starts.
struct line_bounds {
  const char* stop;
  const char* next;
};
inline line_bounds bounds_of(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (lf == nullptr) {
    return {end, end};
  }
  const char* stop = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
  return {stop, lf + 1};
}

}  // namespace tolvek::store::detail
