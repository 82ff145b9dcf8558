// The line reader: reads one line of store text as a record. Lines in the
// writer's own compact form take the fast path, which picks the fields out of
// the structural scan's bitmap (scan.hpp) with the digit kernels of
// digit_kernels.hpp; its usual case, read_plain, is defined below so that the
// pass's line loop compiles it in, and the rest is in line_reader.cpp. Every
// other line goes through the general JSON checker (json_checker.cpp). Private
// to the store library; tests use it to run the same lines through both paths.
//
//   detail::line_reader reader;
//   if (const char* next = reader.read_fast(p, end, stops, record)) use(record.post);
//   else auto got = reader.read_general(line, readable);   // the record or its fault
#pragma once

#include "store/detail/digit_kernels.hpp"
#include "store/detail/scan.hpp"
#include "store/post.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::store::detail {

/// Where a text field of a line too long for the block buffer stands in the
/// store text, for a visitor that does not read that field from such a line.
struct text_place {
  std::uint64_t offset = 0;  ///< of the first byte after the opening quotation mark
  std::size_t size = 0;      ///< bytes up to the closing quotation mark
  bool escaped = false;      ///< whether the bytes hold JSON escapes to decode
};

/// The texts of a line longer than the block buffer that the pass did not keep:
/// for each of name, crypt and date, its place, or nothing when the field is in
/// the record as usual.
struct left_out_texts {
  std::array<std::optional<text_place>, 3> place;
};

/// The fields of a record, as bits, for line_visitor::long_line_texts.
inline constexpr unsigned name_text = 1, crypt_text = 2, date_text = 4, all_texts = 7;

/// One record as read from its line; the views last until the next line is read.
struct line_record {
  /// Its id is 0 when the fast path read the line for a visitor that reads
  /// only id_digits (see line_visitor::reads_id_value).
  post_view post;
  /// The id as it stands in the line, which is always its plain decimal form.
  std::string_view id_digits;
  /// Set only for a line longer than the block buffer whose texts were not all
  /// kept: a text named here is empty in `post`.
  const left_out_texts* left_out = nullptr;
};

enum class read_path {
  fast_when_possible,  ///< the writer's form directly, any other line as general JSON
  general_only,        ///< every line as general JSON
};

/// Reads lines one at a time. Holds the JSON parser and the buffers for decoded
/// escapes, so that a pass allocates nothing per line.
class line_reader {
 public:
  /// The writer's exact form of a line starting at `p`, its line ending included:
  /// fills `out` and returns where the next line starts, or returns nullptr when
  /// the line is in any other form (which says nothing about its validity).
  /// Bytes up to `end` must be valid UTF-8 and 32 bytes past it readable;
  /// `stops` holds the scan of bytes from `p` to `end` at least.
  /// With `Value` false the id's digits are checked exactly as ever but its
  /// value is left at 0.
  template <bool Value = true>
  const char* read_fast(const char* p, const char* end, const stop_map& stops, line_record& out);

  /// The two halves of read_fast, for the pass's line loop: read_plain takes
  /// the writer's usual line (a date of 19 bytes, an id of 17 to 20 digits, 256
  /// bytes of text from `p` on) and returns nullptr for any other; read_checked
  /// takes every line in the writer's form. What read_plain takes,
  /// read_checked takes the same way.
  template <bool Value>
  const char* read_plain(const char* p, const char* end, stop_view stops, line_record& out);
  /// read_plain where the caller has made sure of its room: `end` - `p` is
  /// more than plain_room.
  template <bool Value>
  const char* read_plain_roomy(const char* p, const char* end, stop_view stops, line_record& out);
  static constexpr std::ptrdiff_t plain_room = 255;
  template <bool Value>
  const char* read_checked(const char* p, const char* end, stop_view stops, line_record& out);

  /// Any line, without its line ending, by the general rules. `readable` bytes are
  /// readable from line.data() (the line is copied when that leaves no padding).
  /// The fault text never holds the line's contents.
  /// `whole_size`, when not 0, is the size of the line that `line` was cut
  /// down from (a line too long for the block buffer), which is judged by it.
  std::expected<line_record, std::string> read_general(std::string_view line, std::size_t readable,
                                                       std::uint64_t whole_size = 0);

 private:
  [[gnu::always_inline]] const char* read_string(const char* p, const char* end, stop_view stops,
                                                 std::string_view& out, std::string& decoded);
  // The rest of a string from its first stop at `q` that is not its end: a byte
  // above 0x7F, an escape or a control byte.
  [[gnu::noinline]] const char* read_string_rest(const char* p, const char* q, const char* end, stop_view stops,
                                                 std::string_view& out, std::string& decoded);

  // The three parts of read_plain, each adding to `bad` what it found wrong.
  [[gnu::always_inline]] const char* plain_name(const char* p, const char* end, stop_view stops, std::uint64_t& bad,
                                                line_record& out);
  [[gnu::always_inline]] static const char* plain_crypt(const char* q, const char* end, stop_view stops,
                                                        std::uint64_t& bad, line_record& out);
  template <bool Value>
  [[gnu::always_inline]] static const char* plain_tail(const char* q, const char* end, stop_view stops,
                                                       std::uint64_t& bad, line_record& out);

  simdjson::ondemand::parser parser_;
  std::string name_, crypt_, date_;  // fields whose escapes the fast path decoded
  std::string copy_;                 // a line moved into a padded buffer
};

/// Where the line starting at `p` ends (before its CR LF or LF) and where the next
/// one starts.
struct line_bounds {
  const char* stop;
  const char* next;
};
inline line_bounds bounds_of(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (lf == nullptr) {
    return {end, end};
  }
  const char* stop = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
  return {stop, lf + 1};
}

/// The byte that the two-character escape of `c` (as in \n) stands for, of the
/// seven that the writer makes; 0 for any other.
[[nodiscard]] constexpr char short_escape(char c) noexcept {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

/// Decodes the JSON escapes of a string's bytes (without its quotation marks)
/// onto `out`; false when they are not valid escapes.
[[nodiscard]] bool decode_json_string(std::string_view raw, std::string& out);


// ---------------------------------------------------------------------------
// The writer's usual line

namespace plain_line {

// The (up to) eight bytes of `literal` from `at` on as one little-endian word,
// worked out when compiling: a copy of fewer than eight bytes into a word on
// the stack would make every load of it wait for the stores.
template <std::size_t N>
consteval std::uint64_t word_of(const char (&literal)[N], std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && at + i < N - 1; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(literal[at + i])) << (8 * i);
  }
  return w;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}


inline constexpr char name_key[] = "{\"name\":\"";
inline constexpr char crypt_key[] = "\",\"crypt\":\"";
inline constexpr char date_key[] = "\",\"date\":\"";
inline constexpr char id_key[] = "\",\"id\":";

}  // namespace plain_line

inline const char* line_reader::read_string(const char* p, const char* end, stop_view stops, std::string_view& out,
                                            std::string& decoded) {
  const char* q = stops.next(p);
  if (q >= end) {
    return nullptr;
  }
  if (*q == '"') {
    out = {p, static_cast<std::size_t>(q - p)};
    return q + 1;
  }
  return read_string_rest(p, q, end, stops, out, decoded);
}

// The line as the writer makes it, with a date of 19 characters and an id of 17
// to 20 digits, as nearly every line of a store is. Three looks into the
// bitmap find every field's end: one at the line's start for the name, one at
// the crypt text's start, and one at its end that holds the date, the id and the
// line feed together. Every fixed piece is compared whatever came before, and
// one branch at the end takes the verdict. Whatever it does not take goes to
// read_checked, which reads the line afresh; what it takes, read_checked would
// take the same way. A field's end found in a window is the first stop there
// (or the byte just past the window, which then holds a quotation mark only if
// it is the stop), and every fixed piece starts with a quotation mark, which is
// always a stop: a piece compares equal only where its field really ends.
template <bool Value>
[[gnu::always_inline]] inline const char* line_reader::read_plain(const char* p, const char* end, stop_view stops,
                                                                 line_record& out) {
  // Room for the windows of the name and of the crypt text's start, so that
  // none of them passes the bitmap (they reach p + 212 at most).
  if (end - p <= plain_room) [[unlikely]] {
    return nullptr;
  }
  return read_plain_roomy<Value>(p, end, stops, out);
}

template <bool Value>
[[gnu::always_inline]] inline const char* line_reader::read_plain_roomy(const char* p, const char* end,
                                                                       stop_view stops, line_record& out) {
  std::uint64_t bad = 0;
  const char* q = plain_name(p, end, stops, bad, out);
  if (q == nullptr || (q = plain_crypt(q, end, stops, bad, out)) == nullptr) {
    return nullptr;
  }
  return plain_tail<Value>(q, end, stops, bad, out);
}

// The name from the line's start on: where its closing quotation mark is.
inline const char* line_reader::plain_name(const char* p, const char* end, stop_view stops, std::uint64_t& bad,
                                           line_record& out) {
  using namespace plain_line;
  bad |= (load8(p) ^ word_of(name_key, 0)) | (load8(p + 1) ^ word_of(name_key, 1));
  // The name's stops in one load: a name whose end it does not show (57
  // bytes or more, or fewer at some places in the bitmap) goes the checked way.
  const std::uint64_t head = stops.near(p + 9);
  bad |= static_cast<std::uint64_t>(head == 0);
  const char* const name = p + 9;
  std::uint64_t name_stops = head;
  const char* q = name + std::countr_zero(name_stops);
  // Bytes above 0x7F (a name's UTF-8, which the scan has checked) are stops
  // the string passes over: the next stop in the window, while there is one.
  while (static_cast<unsigned char>(*q) > 0x7F && (name_stops &= name_stops - 1) != 0) {
    q = name + std::countr_zero(name_stops);
  }
  if (*q != '"') [[unlikely]] {
    // An escape in the name, or one too long for the window.
    if (bad != 0) {
      return nullptr;
    }
    q = name + std::countr_zero(head);
    const char* after = read_string_rest(name, q, end, stops, out.post.name, name_);
    if (after == nullptr) {
      return nullptr;
    }
    q = after - 1;
    // Such a name may end anywhere: the crypt text's window below (up to
    // q + 11 + 128) must start within the bitmap, as the short name's does.
    if (end - q < 160) {
      return nullptr;
    }
  } else {
    out.post.name = {name, static_cast<std::size_t>(q - name)};
  }
  return q;
}

// The crypt text from the name's closing quotation mark at `q`: where its own
// closing one is.
inline const char* line_reader::plain_crypt(const char* q, const char* end, stop_view stops, std::uint64_t& bad,
                                            line_record& out) {
  using namespace plain_line;
  bad |= (load8(q) ^ word_of(crypt_key, 0)) | (load8(q + 3) ^ word_of(crypt_key, 3));
  const char* const crypt = q + 11;
  // Three loads of the bitmap (stop_view::near) show its first 171 bits, past
  // the end of the crypt text of any post of a few dozen bytes, and the first
  // stop among them is picked without a branch on which load holds it, which
  // text lengths make a guess.
  const std::uint64_t first = stops.near(crypt), second = stops.near(crypt + 57), third = stops.near(crypt + 114);
  // A count is 64 where a load shows no stop, so 57 + a count is 64 + that
  // count - 7, and the counts add up, masked, modulo 2^64.
  const auto count = [](std::uint64_t bits) { return static_cast<std::uint64_t>(std::countr_zero(bits)); };
  const std::uint64_t first_empty = std::uint64_t{0} - static_cast<std::uint64_t>(first == 0);
  const std::uint64_t second_empty = std::uint64_t{0} - static_cast<std::uint64_t>(second == 0);
  q = crypt + (count(first) + (first_empty & (count(second) - 7 + (second_empty & (count(third) - 7)))));
  if ((first | second | third) == 0) {
    q = stops.next(crypt + 114);
  }
  // Room for the tail's window and loads (q + 68 at most).
  if (end - q < 64) [[unlikely]] {
    return nullptr;
  }
  out.post.crypt = {crypt, static_cast<std::size_t>(q - crypt)};
  return q;
}

// From the crypt text's closing quotation mark at `q`: ","date":" (stops at 0,
// 2, 7 and 9), 19 bytes of date, ","id": (29, 31 and 34), the digits, the brace
// and the line feed, the next stop. Takes the verdict on the whole line: where
// the next line starts, or nullptr. The bitmap is read from q + 1 in one load
// (stop_view::near), whose 57 bits reach the line feed after the longest id;
// the quotation mark at `q` is the first byte of the date's key, compared
// with it.
template <bool Value>
inline const char* line_reader::plain_tail(const char* q, const char* end, stop_view stops, std::uint64_t& bad,
                                           line_record& out) {
  using namespace plain_line;
  const std::uint64_t tail = stops.near(q + 1);
  constexpr std::uint64_t tail_stops =
      (1ULL << 1) | (1ULL << 6) | (1ULL << 8) | (1ULL << 28) | (1ULL << 30) | (1ULL << 33);
  bad |= (tail & ((1ULL << 34) - 1)) ^ tail_stops;
  bad |= (load8(q) ^ word_of(date_key, 0)) | (load8(q + 2) ^ word_of(date_key, 2));
  bad |= (load8(q + 29) ^ word_of(id_key, 0)) & 0x00FFFFFFFFFFFFFFULL;
  // Within the window: with no stop after the id's key in it, the byte at
  // q + 63 stands in, which is then no line feed, or too far for an id. A
  // stop that the load's clear bits hide lies past the longest id's line feed.
  const char* const line_end = q + 35 + std::countr_zero((tail >> 34) | (1ULL << 28));
  const char* const digits = q + 36;
  const auto count = static_cast<std::size_t>(line_end - 1 - digits);
  std::uint16_t closing = 0;  // the brace and the line feed
  std::memcpy(&closing, line_end - 1, 2);
  // An id of 20 digits fits 64 bits when its first eight come before the
  // largest id's, as nearly all do; one that begins as the largest does goes
  // the checked way, which compares every digit. (valid_long_id's whole
  // compare here costs a tenth more instructions in the line loop.)
  constexpr std::uint64_t largest_head = 0x3138343436373434ULL;  // "18446744" as a big-endian word
  bad |= static_cast<std::uint64_t>(line_end >= end) | static_cast<std::uint64_t>(closing != 0x0A7D) |
         static_cast<std::uint64_t>(count - 17 >= 4) | static_cast<std::uint64_t>(*digits == '0') |
         static_cast<std::uint64_t>(!long_digits(digits, std::min<std::size_t>(count, 20))) |
         static_cast<std::uint64_t>((count == 20) & (__builtin_bswap64(load8(digits)) >= largest_head));
  if (bad != 0) [[unlikely]] {
    return nullptr;
  }
  out.post.date = {q + 10, 19};
  out.post.id = 0;
  if constexpr (Value) {
    read_id(digits, count, out.post.id);  // checked above: it takes them
  }
  out.id_digits = {digits, count};
  return line_end + 1;
}

}  // namespace tolvek::store::detail
