#include "pages/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace tolvek::pages {
namespace {

constexpr std::uint64_t max_word = std::numeric_limits<std::uint64_t>::max();

/// A byte source that hands out `words` in order, then zeros, and counts its calls.
struct scripted_source {
  std::vector<std::uint64_t> words;
  std::size_t next = 0;
  int calls = 0;

  random_words::byte_source source() {
    return [this](std::span<unsigned char> out) {
      ++calls;
      for (std::size_t at = 0; at + sizeof(std::uint64_t) <= out.size(); at += sizeof(std::uint64_t)) {
        const std::uint64_t w = next < words.size() ? words[next] : 0;
        ++next;
        std::memcpy(out.data() + at, &w, sizeof w);
      }
      return true;
    };
  }
};

TEST(password_index, takes_the_high_part_and_rejects_the_top_of_each_band) {
  struct row {
    std::uint64_t v;
    int index;
  };
  const row rows[] = {
      {0, 0},
      {(std::uint64_t{1} << 58) - 1, 0},  // last word of the first band
      {std::uint64_t{1} << 58, -1},       // low part reaches 62 * 2^58
      {std::uint64_t{1} << 63, 31},       // 62 * 2^63 = 31 * 2^64 exactly
      {18149215943488429816u, 61},        // smallest word whose product reaches 61 * 2^64
      {max_word, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(password_index(r.v), r.index);
  }
}

TEST(draw_password, skips_rejected_words_and_keeps_the_rest_in_order) {
  scripted_source script{{std::uint64_t{1} << 58, 0, max_word, std::uint64_t{1} << 63, 18149215943488429816u}};
  random_words rng(script.source());
  const auto password = draw_password(rng);
  ASSERT_TRUE(password);
  // Every later word is zero, which stands for "A".
  EXPECT_EQ(*password, "Af9" + std::string(61, 'A'));
}

TEST(random_words, hands_out_words_in_order_across_refills) {
  scripted_source script;
  for (std::uint64_t i = 0; i < 1100; ++i) script.words.push_back(i * 7919);
  random_words rng(script.source());
  for (std::uint64_t i = 0; i < 1100; ++i) {
    const auto w = rng.next();
    ASSERT_TRUE(w);
    ASSERT_EQ(*w, i * 7919) << "word " << i;
  }
  // 4 KiB batches of 512 words each.
  EXPECT_EQ(script.calls, 3);
}

TEST(random_words, a_failing_source_is_an_error_not_a_word) {
  random_words rng([](std::span<unsigned char>) { return false; });
  EXPECT_FALSE(rng.next());
  EXPECT_FALSE(draw_password(rng));
}

TEST(draw_password, the_system_generator_favours_no_character) {
  random_words rng;
  std::array<long, 62> counts{};
  long total = 0;
  while (total < 100000) {
    const auto password = draw_password(rng);
    ASSERT_TRUE(password);
    ASSERT_EQ(password->size(), password_length);
    for (const char c : *password) {
      const auto at = password_alphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << "character " << int(c);
      ++counts[at];
      ++total;
    }
  }
  const double expected = static_cast<double>(total) / 62.0;
  double chi_square = 0;
  for (const long n : counts) chi_square += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
  // 61 degrees of freedom: the mean is 61, and a fair draw passes 150 less than once in 10^8.
  // Taking a byte modulo 62, which favours eight characters by a quarter, scores about 660.
  EXPECT_LT(chi_square, 150.0);
  EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 0);
}

}  // namespace
}  // namespace tolvek::pages
