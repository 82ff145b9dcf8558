// The store file: one JSON line per post, only ever appended to. An append is
// one write of the whole line in append mode (file.cpp). A reading is one pass
// over the whole file (pass.cpp): it reads the file a block of lines at a time,
// checks each block is UTF-8, reads each line as a record (the writer's own form
// on a fast path, any other line as general JSON) and hands the records to what
// the caller asked for: the records, the latest-posts table (table.cpp), or one
// record. Any bad line fails the whole reading, with one exception, decided in
// one place (freshness.hpp): a bad last line without its line feed, in a file
// that an append may still be writing, is left for the next pass.
//
//   if (auto ok = store::append_post(post); !ok) report(ok.error().description);
//   auto all = store::get_all_posts();        // records and the latest-posts table
//   auto one = store::find_post(id);          // first record with that id, if any
#pragma once

#include "store/post.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::store {

inline const std::filesystem::path default_store_path = "./Files/posts.json";

struct store_error {
  /// For the operator: the system's message and "(os error N)", or the line
  /// number and the fault. Never holds a line's contents.
  std::string description;
  /// 1-based number of the bad line, 0 when the failure is not about a line.
  std::size_t line = 0;
  /// The file could not be opened because the process or the system had no
  /// file descriptor left: nothing is known about the store itself.
  bool out_of_descriptors = false;
};

/// Adds the record's line to the end of the file in a single append, creating
/// the file (never its directory).
[[nodiscard]] std::expected<void, store_error> append_post(const EncryptedPost& post,
                                                           const std::filesystem::path& file = default_store_path);

/// The same append of a line already made, by append_line or by its start and
/// end pieces, final line feed included; fails as append_post does.
[[nodiscard]] std::expected<void, store_error> append_post_line(std::string_view line,
                                                                const std::filesystem::path& file = default_store_path);

struct all_posts {
  std::vector<EncryptedPost> records;  ///< in file order, oldest first
  std::string table;                   ///< the latest-posts HTML fragment
};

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

/// The first record with an id as find_post finds it, for a page that may not
/// show its name: a name on a line too long for the pass's buffer is left in
/// the file, which then stays open as long as the result, until read_name().
class found_post {
 public:
  class left_name;
  found_post(EncryptedPost post, std::shared_ptr<left_name> name);

  /// The record; its name is empty while name_left_out().
  EncryptedPost post;
  [[nodiscard]] bool name_left_out() const noexcept { return name_ != nullptr; }
  /// Reads a name left out into post.name (nothing to do otherwise). Fails when
  /// the file no longer holds it where the pass found it, or memory runs out.
  [[nodiscard]] std::expected<void, store_error> read_name();

 private:
  std::shared_ptr<left_name> name_;
};

/// find_post for such a page.
[[nodiscard]] std::expected<std::optional<found_post>, store_error> find_post_to_show(
    std::uint64_t id, const std::filesystem::path& file = default_store_path);

/// Reads every line of a store text by the reader's rules without stopping at a
/// bad one, for the operator's checker: `on_line` gets the 1-based line number,
/// the byte offset where the line starts, and the record or a description of the
/// fault. A line that is not valid UTF-8 is a faulty line.
using line_callback = std::function<void(std::size_t line, std::size_t offset,
                                         const std::expected<post_view, std::string>& record)>;
void scan_lines(std::string_view text, const line_callback& on_line);

}  // namespace tolvek::store
