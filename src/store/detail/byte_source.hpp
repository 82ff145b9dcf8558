// Where a pass gets its bytes: a source read front to back (the store file, or a
// text in memory for tests and for the windows of a paged table), and where in
// a buffer those bytes best land.
//
//   detail::text_source source(text, 7);           // short reads of at most 7 bytes
//   auto got = source.read(buffer, sizeof buffer); // 0 at the end
#pragma once

#include <simdjson.h>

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
