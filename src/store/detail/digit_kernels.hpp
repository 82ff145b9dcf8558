// The digit kernels of the fast path, eight digits to a word or sixteen to a
// vector: checking and reading an id whose length is known, and comparing two.
//
//   std::uint64_t id = 0;
//   if (detail::read_id(p, n, id)) ...             // the n digits at p, checked and read
//   if (detail::valid_id(p, n)) ...                // the same check, without the value
//   if (detail::long_digits(p, n)) ...             // only that they are digits
//   if (detail::same_digits(a, b)) ...             // a == b, for two ids' digits
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::store::detail {

static_assert(std::endian::native == std::endian::little, "the digit kernels read eight digits as one word");

/// Whether the eight bytes of `word` are all ASCII digits: each has the high
/// half 3, and adding 6 leaves it so.
inline bool eight_digits(std::uint64_t word) {
  return ((word & 0xF0F0F0F0F0F0F0F0ULL) | (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}

/// The value of eight ASCII digits, the first in the lowest byte, without a
/// chain of eight multiplications.
inline std::uint64_t eight_digits_value(std::uint64_t v) {
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

/// The 24 bytes that end at p + count, for an id of 17 to 20 digits, as three
/// words: only the first holds bytes before p, 4 to 7 of them, read as '0'.
struct id_words {
  std::uint64_t w0, w1, w2;
};
inline id_words long_id_words(const char* p, std::size_t count) {
  const char* window = p + count - 24;
  id_words w{};
  std::memcpy(&w.w0, window, 8);
  std::memcpy(&w.w1, window + 8, 8);
  std::memcpy(&w.w2, window + 16, 8);
  const std::uint64_t zeros = (std::uint64_t{1} << (8 * (24 - count))) - 1;
  w.w0 = (w.w0 & ~zeros) | (0x3030303030303030ULL & zeros);
  return w;
}

/// Reads the id made of the `count` bytes at `p` into `id`: true when they are 1
/// to 20 ASCII digits of a value that fits 64 bits (leading zeros are the
/// caller's to refuse). The 24 bytes that end at p + count are read, whatever
/// `count`, with the ones before `p` taken as zeros, so that every id takes the
/// same steps.
inline bool read_id(const char* p, std::size_t count, std::uint64_t& id) {
  if (count - 17 < 4) [[likely]] {
    // 17 to 20 digits, as nine in ten random ids have: no step depends on the
    // count beyond the one mask.
    const auto [w0, w1, w2] = long_id_words(p, count);
    if (!(eight_digits(w0) && eight_digits(w1) && eight_digits(w2))) {
      return false;
    }
    std::uint64_t high = 0;
    return !__builtin_mul_overflow(eight_digits_value(w0), 10'000'000'000'000'000ULL, &high) &&
           !__builtin_add_overflow(high, eight_digits_value(w1) * 100'000'000ULL + eight_digits_value(w2), &id);
  }
  if (count - 1 >= 20) {
    return false;
  }
  // The masks of the first n bytes of a word, n from 0 to 8.
  static constexpr std::array<std::uint64_t, 9> lead{
      0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF, ~std::uint64_t{0}};
  const char* window = p + count - 24;
  const auto before = static_cast<std::ptrdiff_t>(24 - count);
  std::array<std::uint64_t, 3> words{};
  bool digits = true;
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint64_t w = 0;
    std::memcpy(&w, window + 8 * k, 8);
    const std::uint64_t zeros = lead[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(before - 8 * static_cast<std::ptrdiff_t>(k), 0, 8))];
    w = (w & ~zeros) | (0x3030303030303030ULL & zeros);
    digits &= eight_digits(w);
    words[k] = w;
  }
  if (!digits) {
    return false;
  }
  std::uint64_t high = 0;
  // Twenty digits may pass the largest id; nineteen never do.
  return !__builtin_mul_overflow(eight_digits_value(words[0]), 10'000'000'000'000'000ULL, &high) &&
         !__builtin_add_overflow(high, eight_digits_value(words[1]) * 100'000'000ULL + eight_digits_value(words[2]),
                                 &id);
}

/// Whether the `count` bytes at `p`, 17 to 20 of them, are all ASCII digits,
/// without a branch; 32 bytes from `p` must be readable.
inline bool long_digits(const char* p, std::size_t count) {
#if defined(__SSE2__)
  // Bytes that are digits are those that stay at most 9 after taking '0' away.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i a = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
  const __m128i b = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
  const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, nine), a)));
  const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, nine), b)));
  const std::uint32_t want = (std::uint32_t{1} << count) - 1;
  const bool digits = ((low | (high << 16)) & want) == want;
#else
  const auto [w0, w1, w2] = long_id_words(p, count);
  const bool digits = eight_digits(w0) & eight_digits(w1) & eight_digits(w2);
#endif
  return digits;
}

/// Whether read_id would take the `count` bytes at `p`, without working out the
/// value: for the passes that copy an id's digits or compare them and never
/// need the number. 32 bytes from `p` must be readable.
[[nodiscard]] bool valid_id(const char* p, std::size_t count);

/// Whether two texts of digits are the same, as == says, without a call and
/// without a branch on their lengths for ids of 17 to 20 digits (of which random
/// ids have 19 or 20 about equally often): three loads of 8 bytes from each, the
/// last overlapping the second, all within the texts.
inline bool same_digits(std::string_view a, std::string_view b) {
  if (a.size() - 17 > 3 || b.size() - 17 > 3) {
    return a == b;
  }
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, b0 = 0, b1 = 0, b2 = 0;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&a2, a.data() + a.size() - 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  std::memcpy(&b2, b.data() + b.size() - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2) | (a.size() ^ b.size())) == 0;
}

}  // namespace tolvek::store::detail
