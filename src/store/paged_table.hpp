// A page that holds the latest-posts table without holding all of it: one pass
// checks every line, exactly as append_posts_table does, and counts the page's
// length, keeping at most a given size of the page in memory. When the whole
// page fits, it is the same string that append_posts_table builds (plus the
// text after the table). Otherwise the page has its first part, and the rest is
// made a piece at a time from the same open file, from the first row not kept
// up to where the pass checked, while the page is sent.
//
//   auto paged = store::page_posts_table(std::move(head), "\n</body>\n</html>", 2 << 20);
//   if (!paged) fail(paged.error());
//   send(paged->page);                                   // whole, when !paged->rest
//   while (paged->rest) {
//     auto piece = paged->rest->next();                  // empty after the last
//     if (!piece) break_off();
//     if (piece->empty()) break;
//     send(*piece);
//   }
#pragma once

#include "store/types.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek::store {

/// The part of a page after its kept first part: rows, "</table>", then the
/// text after the table.
class table_rest {
 public:
  class state;
  explicit table_rest(std::unique_ptr<state> s);
  table_rest(table_rest&&) noexcept;
  table_rest& operator=(table_rest&&) noexcept;
  ~table_rest();

  /// How many bytes it makes in all, counted by the pass.
  [[nodiscard]] std::size_t size() const noexcept;
  /// The next piece, valid until the next call; empty once all are made. Fails
  /// when the file no longer holds the lines the pass checked (it was changed
  /// in place), so that the bytes would differ from those counted.
  [[nodiscard]] std::expected<std::string_view, store_error> next();
  /// The most memory it holds while its pieces are made.
  [[nodiscard]] std::size_t held_bytes() const noexcept;

 private:
  std::unique_ptr<state> state_;
};

struct paged_table {
  /// The caller's text, then the table (and the text after it), or their first part.
  std::string page;
  /// The rest, when the page was larger than it could keep.
  std::unique_ptr<table_rest> rest;
};

/// `before`, the latest-posts table of the file, then `after`, keeping at most
/// `keep` bytes of it in memory (never less than `before`). Fails as
/// append_posts_table does, before any part of the page is given.
[[nodiscard]] std::expected<paged_table, store_error> page_posts_table(
    std::string before, std::string_view after, std::size_t keep,
    const std::filesystem::path& file = default_store_path);

}  // namespace tolvek::store
