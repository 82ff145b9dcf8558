// The index row: the latest-posts table's fixed text, the row of one post (its
// date and id between three fixed pieces), and the one buffer that the rows of a
// table grow in. To change what a row looks like, change row_open, row_middle
// and row_close below; every writer of the table takes them from here.
//
//   std::string page = "<html>";
//   detail::row_text rows(page);
//   rows.start_table();
//   rows.add_row("05/03/2024@14:07:09", "42");
//   rows.put_tail();
//   rows.finish();                        // page holds the table after "<html>"
#pragma once

#include "text/html.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Whether the fixed pieces fit the stores of the vector writer: then each goes
/// in one or two 16-byte stores. A row whose pieces do not takes the exact writer.
inline constexpr bool vector_pieces = row_open.size() <= 16 && row_middle.size() <= 16 && row_close.size() <= 32 &&
                                      row_close.size() + row_slack >= 32;
#else
inline constexpr bool vector_pieces = false;
#endif

#if defined(__SSE2__)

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

/// Writes the row of `date` and `id_digits` at `to`, the date escaped when
/// `escaped`, without writing past the row; returns the row's end.
inline char* write_row_exactly(char* to, std::string_view date, bool escaped, std::string_view id_digits) {
  const auto put = [&](std::string_view piece) {
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  };
  put(row_open);
  if (escaped) {
    to = text::write_html_escaped(to, date);
  } else {
    put(date);
  }
  put(row_middle);
  put(id_digits);
  put(row_close);
  return to;
}

/// Writes the row of `date` and `id_digits` at `to`, which has room for
/// worst_row_size(date, id_digits) + row_slack bytes; returns the row's end.
/// Reads no byte outside the two views.
inline char* write_row(char* to, std::string_view date, std::string_view id_digits) {
#if defined(__SSE2__)
  if constexpr (row_detail::vector_pieces) {
    using namespace row_detail;
    store16(to, load16(open_piece.bytes));
    to = put_date(to + row_open.size(), date);
    store16(to, load16(middle_piece.bytes));
    to = put_digits(to + row_middle.size(), id_digits);
    store16(to, load16(close_piece.bytes));
    store16(to + 16, load16(close_piece.bytes + 16));
    return to + row_close.size();
  }
#endif
  return write_row_exactly(to, date, text::has_html_special(date), id_digits);
}

/// Rows written into one buffer whose size runs ahead of what is written, so
/// that a row costs one check of room; the buffer grows without being cleared
/// first. It writes after what `text` holds, and `text` is only right again
/// after finish().
class row_text {
 public:
  explicit row_text(std::string& text) : text_(text), data_(text.data()), used_(text.size()), size_(text.size()) {}
  [[nodiscard]] std::size_t size() const { return used_; }
  /// Bytes that can be written past what is written.
  [[nodiscard]] std::size_t spare() const { return size_ - used_; }
  /// Makes room for `size` bytes in all: twice as much as now, or more when
  /// that is too little, but no more than `limit` unless `size` is.
  void reserve(std::size_t size, std::size_t limit = SIZE_MAX) {
    if (size > size_) grow(size, limit);
  }
  /// Where the next bytes go; `spare()` of them may be written.
  [[nodiscard]] char* end() const { return data_ + used_; }
  /// Takes the `n` bytes written at end() as written.
  void commit(std::size_t n) { used_ += n; }
  /// Writes `piece`, for which there is room.
  void put(std::string_view piece) {
    std::memcpy(end(), piece.data(), piece.size());
    used_ += piece.size();
  }
  /// Writes the row, making room for it and for the table's tail first.
  void add_row(std::string_view date, std::string_view id_digits) {
    const std::size_t room = worst_row_size(date, id_digits) + row_slack + table_tail.size();
    if (spare() < room) [[unlikely]] reserve(used_ + room);
    commit(static_cast<std::size_t>(write_row(end(), date, id_digits) - end()));
  }
  /// Writes the row, which takes spare() bytes or fewer, without writing past
  /// it: for the last rows that fit within a limit. `growth` is what the date's
  /// escapes add.
  void put_row_exactly(std::string_view date, std::size_t growth, std::string_view id_digits) {
    used_ = static_cast<std::size_t>(write_row_exactly(end(), date, growth != 0, id_digits) - data_);
  }
  /// Writes the table's head, with room for it and its tail and no more.
  void start_table() {
    const std::size_t size = used_ + table_head.size() + table_tail.size();
    reserve(size, size);
    put(table_head);
  }
  /// Writes the table's tail, making room for it and no more.
  void put_tail() {
    const std::size_t size = used_ + table_tail.size();
    reserve(size, size);
    put(table_tail);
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

}  // namespace tolvek::store::detail
