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
#include "text/html.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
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

/// The bytes of the row of `date` and `id_digits`, `growth` of them from the
/// date's escapes.
[[nodiscard]] constexpr std::size_t row_size(std::string_view date, std::size_t growth,
                                             std::string_view id_digits) noexcept {
  return row_open.size() + date.size() + growth + row_middle.size() + id_digits.size() + row_close.size();
}

/// The most bytes the row of `date` and `id_digits` can take.
[[nodiscard]] constexpr std::size_t worst_row_size(std::string_view date, std::string_view id_digits) noexcept {
  return row_size(date, (text::longest_html_reference - 1) * date.size(), id_digits);
}

/// How many bytes past a row's end write_row may write (and leaves undefined):
/// its fixed pieces go in whole 16-byte stores, each overwritten by the next.
inline constexpr std::size_t row_slack = 16;

namespace row_detail {

#if defined(__SSE2__)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

/// A piece of at most 32 bytes, padded to 32, so that it can be written with
/// two stores.
struct padded_piece {
  alignas(16) char bytes[32]{};
  constexpr explicit padded_piece(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size() && i < sizeof bytes; ++i) bytes[i] = piece[i];
  }
};
inline constexpr padded_piece open_piece{row_open};
inline constexpr padded_piece middle_piece{row_middle};
inline constexpr padded_piece close_piece{row_close};
static_assert(row_open.size() <= 16 && row_middle.size() <= 16 && row_close.size() <= 32 &&
              row_close.size() + row_slack >= 32);

// Only the field's own bytes are read: a field of 16 to 32 bytes (every date
// the service writes, and ids from 10^15 up) as two loads that overlap, so that
// nothing depends on where the view lies or what follows it.
inline bool fits_two_loads(std::size_t n) { return n - 16 <= 16; }

/// Whether a date of 16 to 32 bytes, as its first and last 16, has a byte to escape.
inline bool has_special(__m128i head, __m128i tail) {
  return _mm_movemask_epi8(_mm_or_si128(text::html_special_bytes(head), text::html_special_bytes(tail))) != 0;
}
#endif

/// Writes `date` at `to`, escaped where it needs it; the end of what it wrote.
inline char* put_date(char* to, std::string_view date) {
#if defined(__SSE2__)
  if (fits_two_loads(date.size())) [[likely]] {
    const __m128i head = load16(date.data());
    const __m128i tail = load16(date.data() + date.size() - 16);
    if (!has_special(head, tail)) [[likely]] {
      store16(to, head);
      store16(to + date.size() - 16, tail);
      return to + date.size();
    }
    return text::write_html_escaped(to, date);
  }
#endif
  if (text::has_html_special(date)) return text::write_html_escaped(to, date);
  std::memcpy(to, date.data(), date.size());
  return to + date.size();
}

inline char* put_digits(char* to, std::string_view digits) {
#if defined(__SSE2__)
  if (fits_two_loads(digits.size())) [[likely]] {
    const __m128i head = load16(digits.data());
    const __m128i tail = load16(digits.data() + digits.size() - 16);
    store16(to, head);
    store16(to + digits.size() - 16, tail);
    return to + digits.size();
  }
#endif
  std::memcpy(to, digits.data(), digits.size());
  return to + digits.size();
}

}  // namespace row_detail

/// Bytes that the escapes add to `date`.
[[nodiscard]] inline std::size_t escape_growth(std::string_view date) noexcept {
#if defined(__SSE2__)
  using namespace row_detail;
  if (fits_two_loads(date.size()) && !has_special(load16(date.data()), load16(date.data() + date.size() - 16))) {
    return 0;
  }
#endif
  return text::html_escape_growth(date);
}

/// Writes the row of `date` and `id_digits` at `to`, which has room for
/// worst_row_size(date, id_digits) + row_slack bytes; returns the row's end.
/// Reads no byte outside the two views.
inline char* write_row(char* to, std::string_view date, std::string_view id_digits) {
#if defined(__SSE2__)
  using namespace row_detail;
  store16(to, load16(open_piece.bytes));
  to = put_date(to + row_open.size(), date);
  store16(to, load16(middle_piece.bytes));
  to = put_digits(to + row_middle.size(), id_digits);
  store16(to, load16(close_piece.bytes));
  store16(to + 16, load16(close_piece.bytes + 16));
  return to + row_close.size();
#else
  const auto put = [&](std::string_view piece) {
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  };
  put(row_open);
  to = row_detail::put_date(to, date);
  put(row_middle);
  put(id_digits);
  put(row_close);
  return to;
#endif
}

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
  [[nodiscard]] unsigned long_line_texts() const override { return date_text; }
  std::string finish() && { return std::move(table_).finish(); }

 private:
  table_builder table_;
};

/// Rows written into one buffer whose size runs ahead of what is written, so
/// that a row costs one check of room.
class row_buffer {
 public:
  explicit row_buffer(std::string& text) : text_(text), data_(text.data()), used_(text.size()), size_(text.size()) {}
  [[nodiscard]] std::size_t size() const { return used_; }
  /// Bytes that can be written past what is written.
  [[nodiscard]] std::size_t spare() const { return size_ - used_; }
  /// Makes room for `size` bytes in all, growing to no more than `limit`.
  void reserve(std::size_t size, std::size_t limit = SIZE_MAX) {
    if (size > size_) grow(size, limit);
  }
  /// Where the next bytes go; `spare()` of them may be written.
  [[nodiscard]] char* end() const { return data_ + used_; }
  /// Takes the `n` bytes written at end() as written.
  void commit(std::size_t n) { used_ += n; }
  /// Writes the row, which takes spare() bytes or fewer, without writing past
  /// it: for the last rows that fit within a limit.
  void put_row_exactly(std::string_view date, std::size_t growth, std::string_view id_digits);
  void put(std::string_view piece) {
    std::memcpy(end(), piece.data(), piece.size());
    used_ += piece.size();
  }
  /// Cuts the text to what was written.
  void finish() { text_.resize(used_); }

 private:
  void grow(std::size_t size, std::size_t limit);

  std::string& text_;
  // The text's bytes, what of them is written and its size, held here so
  // that a row reads none of them through the string.
  char* data_;
  std::size_t used_;
  std::size_t size_;
};

/// The first pass of a page that keeps its table only in part: rows go into
/// the page while the page, with the end of the table and the text after it,
/// stays within `keep`; from the first row that does not, every row is only
/// counted.
class kept_rows final : public line_visitor {
 public:
  kept_rows(std::string& page, std::size_t keep, std::size_t ending) : rows_(page), keep_(keep), ending_(ending) {}

  void expect(std::size_t rows, std::size_t read, std::size_t total) override;
  [[nodiscard]] bool reads_id_value() const override { return false; }
  [[nodiscard]] unsigned long_line_texts() const override { return date_text; }
  // Compiled into the line loop of the pass instantiated for this class.
  [[gnu::always_inline]] void record(const line_record& r) override {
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

  row_buffer rows_;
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
  [[nodiscard]] bool reads_id_value() const override { return false; }
  [[nodiscard]] unsigned long_line_texts() const override { return date_text; }
  [[gnu::always_inline]] void record(const line_record& r) override {
    if (line_ > last_) return;
    const std::size_t room = worst_row_size(r.post.date, r.id_digits) + row_slack;
    if (rows_.spare() < room) [[unlikely]] rows_.reserve(rows_.size() + room);
    rows_.commit(static_cast<std::size_t>(write_row(rows_.end(), r.post.date, r.id_digits) - rows_.end()));
    ++line_;
  }
  void finish() { rows_.finish(); }

 private:
  row_buffer rows_;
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
  [[nodiscard]] bool reads_id_value() const override { return false; }
  [[nodiscard]] unsigned long_line_texts() const override { return 0; }
  void record(const line_record& r) override {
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
