// What a pass builds from the records: the latest-posts table, the records
// themselves for get_all_posts, or the first record with an id. Each is a final
// line_visitor that a pass hands its records to.
//
//   detail::posts_collector out;                  // records and table
//   read_store(source, block_size, reader, path, out);
//   all_posts posts = std::move(out).finish();
#pragma once

#include "store/detail/kernels.hpp"
#include "store/detail/reader.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::store::detail {

/// The latest-posts table's fixed text: its head, the three pieces around a
/// row's date and id, and its end. Every writer of the table takes them from here.
inline constexpr std::string_view table_head = "\n<table title=\"Latest Posts\">\n<caption>Latest Posts</caption>\n";
inline constexpr std::string_view row_open = "<tr>\n<td>";
inline constexpr std::string_view row_middle = "</td>\n<td>";
inline constexpr std::string_view row_close = "</td>\n</tr>\n<br>\n";
inline constexpr std::string_view table_tail = "</table>";

/// A row with a 19-character date and an id of 19 or 20 digits.
inline constexpr std::size_t typical_row = 76;

/// Builds the table in one buffer that grows without being cleared first; rows
/// are copied in with memcpy rather than appended piece by piece.
class table_builder {
 public:
  /// The table starts after `prefix`, which the caller's page already holds.
  explicit table_builder(std::string prefix = {});

  /// Makes room at once for about this many rows, but never for more bytes than
  /// `bound`.
  void expect(std::size_t rows, std::size_t bound);

  void add_row(std::string_view date, std::string_view id_digits);
  std::string finish() &&;

 private:
  void grow(std::size_t size);
  void put(std::string_view piece);

  std::string text_;
  std::size_t used_ = 0;
};

/// About how many rows a text of `total` bytes holds, at the rate of `rows` in
/// its first `read` bytes, with a sixteenth to spare.
[[nodiscard]] std::size_t rows_expected(std::size_t rows, std::size_t read, std::size_t total);

/// Both results of the pass, built together.
class posts_collector final : public line_visitor {
 public:
  void expect(std::size_t rows, std::size_t read, std::size_t total) override;
  void record(const line_record& r) override;
  all_posts finish() &&;

 private:
  all_posts posts_;
  table_builder table_;
};

/// Only the table, after the text of a page.
class table_collector final : public line_visitor {
 public:
  explicit table_collector(std::string prefix = {}) : table_(std::move(prefix)) {}
  void expect(std::size_t rows, std::size_t read, std::size_t total) override;
  void record(const line_record& r) override { table_.add_row(r.post.date, r.id_digits); }
  [[nodiscard]] bool reads_id_value() const override { return false; }
  std::string finish() && { return std::move(table_).finish(); }

 private:
  table_builder table_;
};

/// The first record with one id; every line is still read. Ids are compared
/// by their digits, which every path gives in their one plain decimal form.
class first_with_id final : public line_visitor {
 public:
  explicit first_with_id(std::uint64_t id) : id_(id), digits_(std::to_string(id)) {}
  [[nodiscard]] bool reads_id_value() const override { return false; }
  void record(const line_record& r) override {
    if (!found_ && same_digits(r.id_digits, digits_)) {
      found_ = r.post.to_post();
      found_->id = id_;
    }
  }
  std::optional<EncryptedPost> finish() && { return std::move(found_); }

 private:
  std::uint64_t id_;
  std::string digits_;
  std::optional<EncryptedPost> found_;
};

}  // namespace tolvek::store::detail
