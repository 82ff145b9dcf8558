// Byte tests on eight bytes at a time in one 64-bit word (SIMD within a
// register), for scans that skip long runs of ordinary bytes. Masks hold 0x80
// in the bytes that match; on the little-endian machines we build for, the
// lowest set byte is the first in the text.
//
//   std::uint64_t w = swar::load(p);
//   if (const auto m = swar::bytes_equal(w, '%')) p += swar::first_byte(m);
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvek::text::swar {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t high = 0x8080808080808080ULL;
inline constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;

/// Eight bytes from `p`, which need not be aligned.
[[nodiscard]] inline std::uint64_t load(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

/// `c` in each of the eight bytes.
[[nodiscard]] constexpr std::uint64_t broadcast(char c) noexcept {
  return ones * static_cast<unsigned char>(c);
}

/// 0x80 in each byte of `x` that is zero, 0 in every other byte (exact: no
/// borrow runs from one byte into the next).
[[nodiscard]] constexpr std::uint64_t zero_bytes(std::uint64_t x) noexcept {
  return ~(((x & low7) + low7) | x | low7);
}

/// 0x80 in each byte of `w` that equals `c`, exactly.
[[nodiscard]] constexpr std::uint64_t bytes_equal(std::uint64_t w, char c) noexcept {
  return zero_bytes(w ^ broadcast(c));
}

/// Whether any byte of `w` is below `n` (at most 0x80). Only the answer is
/// exact: the mask behind it may mark bytes above the first match too.
[[nodiscard]] constexpr bool any_byte_below(std::uint64_t w, unsigned char n) noexcept {
  return ((w - ones * n) & ~w & high) != 0;
}

/// The index (0 to 7) of the first byte marked in a nonzero mask.
[[nodiscard]] constexpr unsigned first_byte(std::uint64_t mask) noexcept {
  return static_cast<unsigned>(std::countr_zero(mask)) / 8U;
}

}  // namespace tolvek::text::swar
