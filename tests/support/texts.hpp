// Made-up post texts for load and soak traffic, and counts in the texts that
// come back.
//
//   std::mt19937_64 rng(7);
//   std::string text = harness::mixed_text(rng, 100000, letters, {"\n", "&", "\xC3\xA9"}, 40);
//   EXPECT_EQ(harness::count_of(page->body, harness::index_row_start), posts);
#pragma once

#include <cstddef>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

namespace tolvek::harness {

/// A text of `size` bytes or a little more: bytes drawn from `plain`, with one
/// draw in `one_in` taking a piece of `rare` instead.
[[nodiscard]] std::string mixed_text(std::mt19937_64& rng, std::size_t size, std::string_view plain,
                                     std::initializer_list<std::string_view> rare, unsigned one_in);

/// How many times `what` stands in `text`, none overlapping another.
[[nodiscard]] std::size_t count_of(std::string_view text, std::string_view what);

}  // namespace tolvek::harness
