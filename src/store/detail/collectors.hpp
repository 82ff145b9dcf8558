// What a pass builds from the records: the latest-posts table, the records
// themselves for get_all_posts, or the first record with an id. Each is a
// visitor of the pass (store_pass.hpp), whose record() the pass compiles into
// its line loop.
//
//   detail::posts_collector out;                  // records and table
//   read_store(source, block_size, reader, path, out);
//   all_posts posts = std::move(out).finish();
#pragma once

#include "store/detail/digit_kernels.hpp"
#include "store/detail/index_row.hpp"
#include "store/detail/line_reader.hpp"
#include "store/detail/store_pass.hpp"
#include "store/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::store::detail {

/// About how many rows a text of `total` bytes holds, at the rate of `rows` in
/// its first `read` bytes, with a sixteenth to spare.
[[nodiscard]] std::size_t rows_expected(std::size_t rows, std::size_t read, std::size_t total);

/// Both results of the pass, built together.
class posts_collector final : public line_visitor {
 public:
  posts_collector() { rows_.start_table(); }
  posts_collector(const posts_collector&) = delete;
  posts_collector& operator=(const posts_collector&) = delete;

  void expect(std::size_t rows, std::size_t read, std::size_t total);
  void record(const line_record& r);
  all_posts finish() &&;

 private:
  all_posts posts_;
  row_text rows_{posts_.table};
};

/// Only the table, after the text of a page.
class table_collector final : public line_visitor {
 public:
  explicit table_collector(std::string prefix = {}) : text_(std::move(prefix)) { rows_.start_table(); }
  table_collector(const table_collector&) = delete;
  table_collector& operator=(const table_collector&) = delete;

  void expect(std::size_t rows, std::size_t read, std::size_t total);
  void record(const line_record& r) { rows_.add_row(r.post.date, r.id_digits); }
  [[nodiscard]] bool reads_id_value() const { return false; }
  [[nodiscard]] unsigned long_line_texts() const { return date_text; }
  std::string finish() &&;

 private:
  std::string text_;
  row_text rows_{text_};
};

/// The first pass of a page that keeps its table only in part: rows go into
/// the page while the page, with the end of the table and the text after it,
/// stays within `keep`; from the first row that does not, every row is only
/// counted.
class kept_rows final : public line_visitor {
 public:
  kept_rows(std::string& page, std::size_t keep, std::size_t ending) : rows_(page), keep_(keep), ending_(ending) {}

  void expect(std::size_t rows, std::size_t read, std::size_t total);
  [[nodiscard]] bool reads_id_value() const { return false; }
  [[nodiscard]] unsigned long_line_texts() const { return date_text; }
  // Compiled into the line loop of the pass instantiated for this class.
  [[gnu::always_inline]] void record(const line_record& r) {
    ++lines_;
    const std::string_view date = r.post.date;
    if (first_rest_line_ == 0) [[likely]] {
      // The row is written where it would go and then measured; taken back, it
      // is only counted.
      if (rows_.spare() >= worst_row_size(date, r.id_digits) + row_slack) [[likely]] {
        const std::size_t n = static_cast<std::size_t>(write_row(rows_.end(), date, r.id_digits) - rows_.end());
        if (rows_.size() + n + ending_ <= keep_) [[likely]] {
          rows_.commit(n);
        } else {
          first_rest_line_ = lines_;
          rest_bytes_ += n;
        }
        return;
      }
      keep_near_limit(r);
      return;
    }
    rest_bytes_ += row_size(date, escape_growth(date), r.id_digits);
  }

  /// The page as kept, with the end of the table and `after` when every row was.
  void finish(std::string_view after);

  [[nodiscard]] bool all_kept() const { return first_rest_line_ == 0; }
  [[nodiscard]] std::size_t first_rest_line() const { return first_rest_line_; }
  [[nodiscard]] std::size_t last_line() const { return lines_; }
  [[nodiscard]] std::size_t rest_bytes() const { return rest_bytes_; }

 private:
  // A row with too little room made for it yet: the buffer grows, never past
  // `keep`, and the last rows before that are written exactly.
  [[gnu::noinline]] void keep_near_limit(const line_record& r);

  row_text rows_;
  std::size_t keep_;
  std::size_t ending_;  ///< "</table>" and the text after the table
  std::size_t lines_ = 0;
  std::size_t first_rest_line_ = 0;  ///< 1-based; 0 while every row is kept
  std::size_t rest_bytes_ = 0;
};

/// Rows of the lines numbered up to `last`, counting on from `line`: the part

/// of a page's table after what its first pass kept.
class rest_rows final : public line_visitor {
 public:
  rest_rows(std::string& out, std::size_t& line, std::size_t last) : rows_(out), line_(line), last_(last) {}
  [[nodiscard]] bool reads_id_value() const { return false; }
  [[nodiscard]] unsigned long_line_texts() const { return date_text; }
  [[gnu::always_inline]] void record(const line_record& r) {
    if (line_ > last_) return;
    rows_.add_row(r.post.date, r.id_digits);
    ++line_;
  }
  void finish() { rows_.finish(); }

 private:
  row_text rows_;
  std::size_t& line_;
  std::size_t last_;
};

/// The first record with one id; every line is still read. Ids are compared
/// by their digits, which every path gives in their one plain decimal form.
/// Of a line longer than the block buffer it keeps no text that was cut short,
/// only its place (left_out), so that such lines are never held.
class first_with_id final : public line_visitor {
 public:
  explicit first_with_id(std::uint64_t id) : id_(id), digits_(std::to_string(id)) {}
  [[nodiscard]] bool reads_id_value() const { return false; }
  [[nodiscard]] unsigned long_line_texts() const { return 0; }
  void record(const line_record& r) {
    if (!found_ && same_digits(r.id_digits, digits_)) {
      found_ = r.post.to_post();
      found_->id = id_;
      if (r.left_out != nullptr) left_out_ = *r.left_out;
    }
  }
  /// The texts of the record found that are to be read from the file.
  [[nodiscard]] const left_out_texts& left_out() const { return left_out_; }
  std::optional<EncryptedPost> finish() && { return std::move(found_); }

 private:
  std::uint64_t id_;
  std::string digits_;
  std::optional<EncryptedPost> found_;
  left_out_texts left_out_;
};

}  // namespace tolvek::store::detail
