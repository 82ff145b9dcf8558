// The latest-posts table of the index page, spelled out here alone for the tests
// and the fuzz harnesses that build the table they expect or read the one they
// got. Header only, with nothing of the service in it: the store harness
// includes it too, and a row spelled here is an independent check of the
// service's own.
//
//   std::string rows = harness::index_row("05/03/2024@14:07:09", 42);
//   EXPECT_EQ(all->table, harness::index_table(rows));
//   EXPECT_EQ(harness::count_of(page->body, harness::index_row_start), posts);
//   auto ids = harness::index_table_ids(table);      // nullopt: not a table of rows
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvek::harness {

/// What comes before the rows, and after them.
inline constexpr std::string_view index_table_head = "\n<table title=\"Latest Posts\">\n<caption>Latest Posts</caption>\n";
inline constexpr std::string_view index_table_end = "</table>";

/// The pieces of one row: open, date cell, middle, id, close.
inline constexpr std::string_view index_row_open = "<tr>\n<td>";
/// What each row begins with, to count the rows of a page.
inline constexpr std::string_view index_row_start = "<tr>";
inline constexpr std::string_view index_row_middle = "</td>\n<td>";
inline constexpr std::string_view index_row_close = "</td>\n</tr>\n<br>\n";

/// A date as its cell shows it: the five characters that HTML gives meaning to
/// replaced by their references, everything else as it is.
[[nodiscard]] inline std::string escaped_cell(std::string_view date) {
  std::string out;
  out.reserve(date.size());
  for (const char c : date) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

/// Adds the row of the post with id `id` to `out`; `cell` is the date cell as
/// the page holds it (see escaped_cell for a date that needs escaping).
inline void append_index_row(std::string& out, std::string_view cell, std::uint64_t id) {
  out += index_row_open;
  out += cell;
  out += index_row_middle;
  out += std::to_string(id);
  out += index_row_close;
}

/// The row of the post with id `id`, its date cell `cell`.
[[nodiscard]] inline std::string index_row(std::string_view cell, std::uint64_t id) {
  std::string out;
  append_index_row(out, cell, id);
  return out;
}

/// The whole table around `rows`.
[[nodiscard]] inline std::string index_table(std::string_view rows) {
  std::string out(index_table_head);
  out += rows;
  out += index_table_end;
  return out;
}

/// The ids of the rows of `table`, a whole table from its head to its end, in
/// their order; nullopt when it is not such a table, or a row is not whole or its
/// id not a decimal number.
[[nodiscard]] inline std::optional<std::vector<std::uint64_t>> index_table_ids(std::string_view table) {
  if (!table.starts_with(index_table_head) || !table.ends_with(index_table_end)) return std::nullopt;
  table.remove_prefix(index_table_head.size());
  table.remove_suffix(index_table_end.size());
  std::vector<std::uint64_t> ids;
  while (!table.empty()) {
    if (!table.starts_with(index_row_open)) return std::nullopt;
    const auto mid = table.find(index_row_middle);
    const auto end = table.find(index_row_close);
    if (mid == std::string_view::npos || end == std::string_view::npos || end < mid) return std::nullopt;
    const auto digits = table.substr(mid + index_row_middle.size(), end - mid - index_row_middle.size());
    std::uint64_t id = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    ids.push_back(id);
    table.remove_prefix(end + index_row_close.size());
  }
  return ids;
}

}  // namespace tolvek::harness
