/*
 * Hands out a source's text piece by piece, an empty piece marking the end. Text in place goes out
 * whole; other sources are read into a buffer, where `lines` ends a piece after its last line feed
 * and the rest opens the next piece. Each next() reuses the buffer, so earlier views into it go
 * stale.
 */
#include "store/detail/block_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tolvek::store::detail {

block_buffer::block_buffer(std::size_t size) : data_(static_cast<char*>(std::malloc(size))) {
  if (data_ == nullptr) {
    throw std::bad_alloc();
  }
}

block_buffer::~block_buffer() { std::free(data_); }

block_reader::block_reader(byte_source& source, std::size_t block_size)
    : source_(source),
      in_place_(source.in_place()),
      // Room for at least a few bytes after the ones a piece gives back.
      capacity_(in_place_ ? 1 : std::max<std::size_t>(std::min(block_size, source.remaining()), min_capacity)),
      bytes_(capacity_ + slack) {}

std::expected<std::string_view, std::string> block_reader::next(bool lines) {
  if (in_place_) {
    return next_in_place();
  }
  const std::size_t kept = filled_ - taken_;
  offset_ += taken_;
  const std::size_t start = read_start(bytes_.data(), offset_);
  // The old and new places may overlap, and start_ must hold the old one until the move is done.
  std::memmove(bytes_.data() + start, bytes_.data() + start_ + taken_, kept);
  start_ = start;
  filled_ = kept;
  taken_ = 0;
  long_ = false;
  while (!at_end_ && filled_ < capacity_) {
    auto got = source_.read(block() + filled_, capacity_ - filled_);
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    at_end_ = *got == 0;
    filled_ += *got;
  }
  // A full buffer of a source with nothing more to give is the end too.
  at_end_ = at_end_ || source_.remaining() == 0;
  taken_ = filled_;
  if (lines && !at_end_) {
    // With "ab\ncd" held, taken_ becomes 3 and "cd" waits for the next call.
    if (const auto* lf = static_cast<const char*>(memrchr(block(), '\n', filled_))) {
      taken_ = static_cast<std::size_t>(lf + 1 - block());
    } else {
      long_ = true;
    }
  }
  // The spaces go after filled_, since after taken_ they would wipe the carried bytes.
  std::memset(block() + filled_, ' ', padding);
  return std::string_view(block(), taken_);
}

std::string_view block_reader::next_in_place() {
  if (at_end_) {
    offset_ = in_place_->size();
    return {};
  }
  at_end_ = true;
  // The source must own `padding` writable bytes past its text.
  std::memset(in_place_->data() + in_place_->size(), ' ', padding);
  return {in_place_->data(), in_place_->size()};
}

}  // namespace tolvek::store::detail
