// Readings of the whole store that the service does not make, for tests,
// benchmarks and the fuzz harness: every record with the table, each record in
// turn, the table alone, the first record with an id as a plain record; and
// the same reading over a store text already in memory, with a choice of
// reading path, so that tests can hold the fast path and the general path to
// the same results on the same lines.
//
//   auto all = store::get_all_posts(path);        // records and the latest-posts table
//   auto one = store::find_post(id, path);        // first record with that id, if any
//   auto slow = detail::load_text(text, {.path = detail::read_path::general_only, .block_size = 64});
#pragma once

#include "store/detail/block_reader.hpp"
#include "store/detail/line_reader.hpp"
#include "store/post.hpp"
#include "store/types.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::store {

/// Adds the record's line to the end of the file in a single append, creating
/// the file (never its directory); fails as append_post_line does.
[[nodiscard]] std::expected<void, store_error> append_post(const EncryptedPost& post,
                                                           const std::filesystem::path& file = default_store_path);

/// Reads the whole file in one pass: every record and the table. A missing file
/// is the empty store; an unreadable file, one that is not UTF-8, or any line
/// that is not a record fails the whole call.
[[nodiscard]] std::expected<all_posts, store_error> get_all_posts(const std::filesystem::path& file = default_store_path);

/// The same pass, giving each record to `visit` in file order. Fails as
/// get_all_posts does; by then `visit` may have seen some of the records before
/// the fault (the text is checked for UTF-8 a block at a time, ahead of its lines).
[[nodiscard]] std::expected<void, store_error> visit_posts(const std::function<void(const post_view&)>& visit,
                                                           const std::filesystem::path& file = default_store_path);

/// Only the latest-posts table, with the same failures as get_all_posts.
[[nodiscard]] std::expected<std::string, store_error> get_posts_table(const std::filesystem::path& file = default_store_path);

/// The same table written after the text of `page`, so that a page is built in
/// one buffer; gives the page back, or fails as get_posts_table does.
[[nodiscard]] std::expected<std::string, store_error> append_posts_table(std::string page,
                                                                         const std::filesystem::path& file = default_store_path);

/// The first record with this id, with the same failures as get_all_posts (every
/// line is still checked).
[[nodiscard]] std::expected<std::optional<EncryptedPost>, store_error> find_post(
    std::uint64_t id, const std::filesystem::path& file = default_store_path);

namespace detail {

struct load_options {
  read_path path = read_path::fast_when_possible;
  /// The buffer the text is read into, a block at a time.
  std::size_t block_size = default_block_size;
  /// The most that one read hands over, to stand for short reads.
  std::size_t piece = SIZE_MAX;
  /// Whether the text stands for a file that an append may still be writing.
  bool under_way = false;
};

/// The records and the table of `text`, or the failure, exactly as get_all_posts
/// gives them for a file holding `text`.
[[nodiscard]] std::expected<all_posts, store_error> load_text(std::string_view text, const load_options& options = {});

}  // namespace detail
}  // namespace tolvek::store
