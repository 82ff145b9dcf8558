// get_all_posts over a store text already in memory, with a choice of reading
// path, so that tests can hold the fast path and the general path to the same
// results on the same lines.
//
//   auto fast = detail::load_text(text, {.path = detail::read_path::fast_when_possible});
//   auto slow = detail::load_text(text, {.path = detail::read_path::general_only, .block_size = 64});
#pragma once

#include "store/detail/reader.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace tolvek::store::detail {

struct load_options {
  read_path path = read_path::fast_when_possible;
  /// The buffer the text is read into, a block at a time.
  std::size_t block_size = default_block_size;
  /// The most that one read hands over, to stand for short reads.
  std::size_t piece = SIZE_MAX;
  /// Whether the text stands for a file that an append may still be writing.
  bool under_way = false;
};

/// The store_error that a pass's fault becomes.
[[nodiscard]] store_error pass_error(const pass_fault& fault);

/// The records and the table of `text`, or the failure, exactly as get_all_posts
/// gives them for a file holding `text`.
[[nodiscard]] std::expected<all_posts, store_error> load_text(std::string_view text, const load_options& options = {});

}  // namespace tolvek::store::detail
