/*
 * Keeps a connection's unread bytes as a window in one block, and reuses space in that block
 * before taking a larger one.
 */
#include "main/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvek::main {

std::unique_ptr<char[]> buffer_pool::take() {
  if (spares_.empty()) return std::make_unique_for_overwrite<char[]>(buffer_size);
  auto data = std::move(spares_.back());
  spares_.pop_back();
  return data;
}

// The push_back cannot reallocate, and so cannot throw, because the constructor reserved
// max_spares places.
void buffer_pool::give_back(std::unique_ptr<char[]> data, std::size_t capacity) noexcept {
  // Grown buffers are not kept: what a large head needed is not held for the next.
  if (data && capacity == buffer_size && spares_.size() < max_spares) spares_.push_back(std::move(data));
}

bool read_buffer::make_room(buffer_pool& pool, std::size_t limit) {
  if (!data_) {
    data_ = pool.take();
    capacity_ = buffer_pool::buffer_size;
  }
  if (empty()) {
    clear();
  } else if (end_ == capacity_ && begin_ > 0) {
    // The ranges may overlap, hence memmove. With begin_ 16000 and end_ 16384, 384 bytes move and
    // 16000 become free.
    std::memmove(data_.get(), data_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ < capacity_) return true;
  if (capacity_ >= limit) return false;
  // With a limit of 40000 the capacity goes 16384, 32768, 40000.
  const std::size_t grown_capacity = std::min(capacity_ * 2, limit);
  auto grown = std::make_unique_for_overwrite<char[]>(grown_capacity);
  std::memcpy(grown.get(), data_.get() + begin_, size());
  end_ = size();
  begin_ = 0;
  // Passes the old capacity, by which the pool decides whether to keep the block, so capacity_
  // changes only afterwards.
  pool.give_back(std::exchange(data_, std::move(grown)), capacity_);
  capacity_ = grown_capacity;
  return true;
}

void read_buffer::release(buffer_pool& pool) noexcept {
  pool.give_back(std::move(data_), capacity_);
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace tolvek::main
