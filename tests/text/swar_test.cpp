#include "text/swar.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

namespace tolvek::text::swar {
namespace {

using bytes = std::array<unsigned char, 8>;

std::uint64_t word_of(const bytes& b) {
  return load(reinterpret_cast<const char*>(b.data()));
}

// The same tests byte by byte.
std::uint64_t equal_mask(const bytes& b, unsigned char c) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < 8; ++i) m |= b[i] == c ? std::uint64_t{0x80} << (8 * i) : 0;
  return m;
}

void check(const bytes& b) {
  const std::uint64_t w = word_of(b);
  static constexpr unsigned char probes[] = {0x00, 0x01, 0x20, 0x22, 0x25, 0x2B, 0x5C, 0x7F, 0x80, 0xFF};
  for (const unsigned char c : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << "word " << w << ", byte " << int{c});
    const std::uint64_t want = equal_mask(b, c);
    // Exact in every byte, the bytes after a match included.
    EXPECT_EQ(bytes_equal(w, static_cast<char>(c)), want);
    if (want != 0) {
      std::size_t first = 0;
      while (b[first] != c) ++first;
      EXPECT_EQ(first_byte(want), first);
    }
    if (c <= 0x80) {
      bool below = false;
      for (const unsigned char x : b) below = below || x < c;
      EXPECT_EQ(any_byte_below(w, c), below);
    }
  }
}

TEST(Swar, MatchesTheBytewiseTests) {
  // Words where a borrow from one byte could spill into the next: a zero byte
  // below a 0x01, bytes next to 0x80, all the same byte.
  const bytes edges[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01},
      {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00},
      {0x80, 0x00, 0x81, 0x7F, 0x20, 0x1F, 0x21, 0x80},
      {'%', '%', 'a', '+', '+', '"', '\\', 0x19},
      {0x25, 0x24, 0x26, 0xA5, 0x2B, 0x2A, 0xAB, 0x2C},
  };
  for (const auto& b : edges) check(b);
  std::mt19937_64 rng(13);
  // Random words, and words made of a few chosen bytes so that matches are common.
  const unsigned char pool[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x25, 0x2B, 0x5C, 0x7F, 0x80, 0x81, 0xFF};
  for (int n = 0; n < 4000; ++n) {
    bytes b{};
    for (auto& x : b) x = n % 2 == 0 ? static_cast<unsigned char>(rng()) : pool[rng() % std::size(pool)];
    check(b);
  }
}

TEST(Swar, BroadcastAndZeroBytes) {
  EXPECT_EQ(broadcast('%'), 0x2525252525252525ULL);
  EXPECT_EQ(broadcast('\xFF'), ~std::uint64_t{0});
  EXPECT_EQ(zero_bytes(0x0100010001000100ULL), 0x0080008000800080ULL);
  EXPECT_EQ(zero_bytes(~std::uint64_t{0}), 0u);
}

}  // namespace
}  // namespace tolvek::text::swar
