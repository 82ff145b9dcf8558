// Made-up post texts for load and soak traffic.
//
//   std::mt19937_64 rng(7);
//   std::string text = harness::mixed_text(rng, 100000, letters, {"\n", "&", "\xC3\xA9"}, 40);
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

}  // namespace tolvek::harness
