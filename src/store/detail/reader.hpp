// The store reader: reads a store text a block of lines at a time, checks it is
// UTF-8 and reads each line as a record. Lines in the writer's own compact form
// take a fast path that picks the fields out directly (pass.cpp, over the
// kernels of kernels.hpp); every other line goes through a general JSON reading
// (general_path.cpp). The pass itself, blocks and lines, is in pass.cpp. Private
// to the store library; tests use it to run the same lines through both paths.
//
//   detail::text_source source(bytes);
//   detail::line_reader reader;
//   auto ok = detail::read_store(source, detail::default_block_size, reader,
//                                detail::read_path::fast_when_possible,
//                                [&](const detail::line_record& r) { use(r.post); });
//   if (!ok) report(ok.error().line, ok.error().fault);
#pragma once

#include "store/detail/kernels.hpp"
#include "store/detail/scan.hpp"
#include "store/post.hpp"

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek::store::detail {

/// A copy of a text followed by simdjson's padding, so that any line of it can be
/// handed to the JSON reader in place and the fast path's loads may run past its
/// end.
class padded_text {
 public:
  static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

  [[nodiscard]] static padded_text copy_of(std::string_view text);

  [[nodiscard]] const char* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const char* end() const { return bytes_.get() + size_; }
  [[nodiscard]] std::size_t readable_from(const char* p) const {
    return static_cast<std::size_t>(end() - p) + padding;
  }

 private:
  explicit padded_text(std::size_t size);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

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

  simdjson::ondemand::parser parser_;
  std::string name_, crypt_, date_;  // fields whose escapes the fast path decoded
  std::string copy_;                 // a line moved into a padded buffer
};

/// A line that is not a record.
struct line_fault {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< of the line's first byte
  std::string fault;
  /// The fault is in the text after the last line feed, which may be a line that
  /// an append was still writing.
  bool unterminated = false;
};

/// The first line from the one starting at `p` (numbered `line`) up to `end` that
/// is not valid UTF-8; nothing when they all are. Offsets count from `base` at
/// `begin`.
[[nodiscard]] std::optional<line_fault> find_utf8_fault(const char* begin, std::size_t base, const char* p,
                                                        const char* end, std::size_t line);

/// Where a read of the store file lands: the kernel copies the file from
/// page-aligned pages of the page cache, and into memory 1 to 31 bytes ahead of
/// them modulo 4096 every load of that copy waits on a store just made to the
/// same low address bits, five to six times slower (measured on x86-64). A
/// buffer's bytes go where their addresses agree with their file offsets modulo
/// read_alignment: the byte at `offset` at buffer + read_start(buffer, offset).
inline constexpr std::size_t read_alignment = 64;
[[nodiscard]] inline std::size_t read_start(const char* buffer, std::size_t offset) {
  return (offset - reinterpret_cast<std::uintptr_t>(buffer)) % read_alignment;
}

/// A source of store bytes read front to back, such as the store file.
class byte_source {
 public:
  virtual ~byte_source() = default;
  /// Up to `room` bytes into `to`, 0 at the end, or the description of a read error.
  virtual std::expected<std::size_t, std::string> read(char* to, std::size_t room) = 0;
  /// At most how many bytes are still to come.
  [[nodiscard]] virtual std::size_t remaining() const = 0;
  /// Asked once everything has been read, when the text after the last line
  /// feed is not a record: whether it may be the first part of a line that an
  /// append is still writing, which the pass then leaves out.
  [[nodiscard]] virtual bool tail_may_be_under_way() const = 0;
  /// The whole text, when it is in memory already with 64 readable bytes after
  /// it that the pass may overwrite: the pass then reads it where it lies, as
  /// one block, instead of copying it block by block.
  [[nodiscard]] virtual std::optional<std::span<char>> in_place() const { return std::nullopt; }

 protected:
  byte_source() = default;
  byte_source(const byte_source&) = default;
  byte_source& operator=(const byte_source&) = default;
};

/// What a pass hands its records to.
class line_visitor {
 public:
  virtual ~line_visitor() = default;
  virtual void record(const line_record& r) = 0;
  /// Whether it reads post.id, asked once a pass: one that only copies or
  /// compares id_digits says no, and the fast path then checks the digits
  /// without working out their value.
  [[nodiscard]] virtual bool reads_id_value() const { return true; }
  /// Which texts (name_text | crypt_text | date_text) it reads of a line longer
  /// than the block buffer, asked once a pass. Such a line is read a buffer at a
  /// time and checked whole, but only these texts are kept; the others reach
  /// record() empty, with their places in line_record::left_out.
  [[nodiscard]] virtual unsigned long_line_texts() const { return all_texts; }
  /// Told once, early in the first block: `rows` records in the first `read`
  /// bytes of a text of at most `total` bytes, so that room can be made at once
  /// for about as many rows as the rest holds at that rate.
  virtual void expect(std::size_t /*rows*/, std::size_t /*read*/, std::size_t /*total*/) {}

 protected:
  line_visitor() = default;
  line_visitor(const line_visitor&) = default;
  line_visitor& operator=(const line_visitor&) = default;
};

/// What stops a pass: a read error (line 0) or a line that is not a record.
using pass_fault = line_fault;

/// Large enough that the per-block work vanishes, small enough to stay in L2.
inline constexpr std::size_t default_block_size = 256 * 1024;

/// The whole store pass: reads the source in blocks of whole lines, checks that
/// the text is UTF-8 and reads every line in order, handing each record to
/// `visit`; stops at the first line that is not a record. It holds one block
/// buffer whatever the text holds: a line longer than the buffer is read a
/// buffer at a time and kept only as far as its visitor reads it, and the text
/// after the first bad line is checked a buffer at a time and never kept. A
/// fault in UTF-8 anywhere in the text takes precedence over a bad line. One
/// thing is left out
/// instead of failing the pass: an unfinished last line (no line feed after it)
/// that is not a record or not UTF-8, when the source says an append may still
/// be writing it; every line before it is still read and checked. Instantiated in
/// pass.cpp for line_visitor itself (any visitor, through a virtual call a line)
/// and for the store's own final visitors of table.hpp, whose calls the line
/// loop compiles in.
template <std::derived_from<line_visitor> Visit>
[[nodiscard]] std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size,
                                                         line_reader& reader, read_path path, Visit& visit);

/// The same pass with a plain function for the records.
template <class F>
  requires std::invocable<F&, const line_record&>
[[nodiscard]] std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size,
                                                         line_reader& reader, read_path path, F&& visit) {
  struct adapter final : line_visitor {
    explicit adapter(F& f) : f_(f) {}
    void record(const line_record& r) override { f_(r); }
    F& f_;
  } a(visit);
  return read_store(source, block_size, reader, path, static_cast<line_visitor&>(a));
}

/// Decodes the JSON escapes of a string's bytes (without its quotation marks)
/// onto `out`; false when they are not valid escapes.
[[nodiscard]] bool decode_json_string(std::string_view raw, std::string& out);

/// A text already in memory as a byte source, handed out at most `piece` bytes
/// at a time; `under_way` stands for a file that an append may still be writing.
class text_source final : public byte_source {
 public:
  explicit text_source(std::string_view text, std::size_t piece = SIZE_MAX, bool under_way = false)
      : rest_(text), piece_(piece), under_way_(under_way) {}
  std::expected<std::size_t, std::string> read(char* to, std::size_t room) override;
  [[nodiscard]] std::size_t remaining() const override { return rest_.size(); }
  [[nodiscard]] bool tail_may_be_under_way() const override { return under_way_; }

 private:
  std::string_view rest_;
  std::size_t piece_;
  bool under_way_;
};

/// A text in memory that the pass reads where it lies: the 64 bytes after
/// `text` must be there to be read and overwritten.
class text_in_place final : public byte_source {
 public:
  text_in_place(std::span<char> text, bool under_way) : text_(text), under_way_(under_way) {}
  std::expected<std::size_t, std::string> read(char* to, std::size_t room) override;
  [[nodiscard]] std::size_t remaining() const override { return text_.size() - given_; }
  [[nodiscard]] bool tail_may_be_under_way() const override { return under_way_; }
  [[nodiscard]] std::optional<std::span<char>> in_place() const override { return text_; }

 private:
  std::span<char> text_;
  std::size_t given_ = 0;
  bool under_way_;
};

}  // namespace tolvek::store::detail
