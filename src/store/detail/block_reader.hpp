// The blocks of a pass: a byte source read in blocks of whole lines into one
// buffer that serves every block, so that the pass stays in the cache and
// touches no fresh memory per block.
//
//   detail::block_reader blocks(source, detail::default_block_size);
//   for (auto block = blocks.next(); block && !block->empty(); block = blocks.next()) read_lines(*block);
#pragma once

#include "store/detail/byte_source.hpp"

#include <simdjson.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek::store::detail {

/// Large enough that the per-block work vanishes, small enough to stay in L2.
inline constexpr std::size_t default_block_size = 256 * 1024;

/// The buffer of the blocks, from the heap.
class block_buffer {
 public:
  explicit block_buffer(std::size_t size);
  block_buffer(const block_buffer&) = delete;
  block_buffer& operator=(const block_buffer&) = delete;
  ~block_buffer();

  [[nodiscard]] char* data() const { return data_; }

 private:
  char* data_;
};

/// A block ends just after a line feed, or at the end of the text. A line
/// longer than the buffer is never held whole: its block is the buffer full of
/// its first bytes (long_line()), and the rest of it comes a buffer at a time
/// through next(false), which hands over whatever the buffer holds. Either kind
/// of call may give back the end of what it handed over (keep_from), which then
/// comes first in the next block.
///
/// Each block, the part of a line carried over from the last one included,
/// starts where read_start puts its first byte. A source whose text is in
/// memory already is one block, read where it lies.
class block_reader {
 public:
  block_reader(byte_source& source, std::size_t block_size);

  /// The next block, empty at the end of the text; with `lines` false, the
  /// next piece of the text, whatever it holds. It stays valid, with 64
  /// readable bytes after it, until the next call.
  std::expected<std::string_view, std::string> next(bool lines = true);

  /// Whether the block is the start of a line longer than the buffer.
  [[nodiscard]] bool long_line() const { return long_; }
  /// Whether nothing follows the current block but the bytes it gives back.
  [[nodiscard]] bool at_end() const { return at_end_; }
  /// The bytes of the current block from `n` on come again in the next.
  void keep_from(std::size_t n) { taken_ = n; }

  /// Offset in the whole text of the current block.
  [[nodiscard]] std::size_t offset() const { return offset_; }
  /// The most that the whole text can hold: what was read and what can follow.
  [[nodiscard]] std::size_t size_bound() const {
    return in_place_ ? in_place_->size() : offset_ + filled_ + source_.remaining();
  }
  [[nodiscard]] std::size_t readable_from(const char* p) const {
    const char* const end = in_place_ ? in_place_->data() + in_place_->size() : block() + filled_;
    return static_cast<std::size_t>(end - p) + padding;
  }

 private:
  std::string_view next_in_place();

  static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;
  // Room for the padding and for the block's start.
  static constexpr std::size_t slack = padding + read_alignment;
  static constexpr std::size_t min_capacity = 16;

  [[nodiscard]] char* block() const { return bytes_.data() + start_; }

  byte_source& source_;
  std::optional<std::span<char>> in_place_;
  std::size_t capacity_;
  block_buffer bytes_;
  std::size_t start_ = 0;   // where the current block starts in the buffer
  std::size_t filled_ = 0;  // bytes read into the buffer from there
  std::size_t taken_ = 0;   // of which the current block
  std::size_t offset_ = 0;
  bool at_end_ = false;
  bool long_ = false;
};

}  // namespace tolvek::store::detail
