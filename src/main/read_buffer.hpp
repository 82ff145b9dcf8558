// The bytes a connection has read and not yet consumed, and the spare buffers
// a worker keeps for its connections. A buffer comes from the pool when a read
// needs one and goes back while its connection waits with nothing buffered, so
// idle connections hold none. It moves its unconsumed bytes to the front when
// a read would find no room, and grows (doubling) only for what must be whole
// before it can be consumed: a head, a chunk line, a trailer.
//
//   buffer_pool pool;
//   read_buffer b;
//   if (!b.make_room(pool, limit)) refuse();          // full at the limit
//   b.filled(socket.read_some(b.space()));
//   b.consume(parser.put(b.bytes()));
//   if (b.empty()) b.release(pool);
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvek::main {

class read_buffer;

/// Buffers of the standard size, reused by one worker's connections.
class buffer_pool {
 public:
  static constexpr std::size_t buffer_size = 16384;
  /// Spare buffers kept for the connections' next reads.
  static constexpr std::size_t max_spares = 64;

  buffer_pool() { spares_.reserve(max_spares); }
  buffer_pool(const buffer_pool&) = delete;
  buffer_pool& operator=(const buffer_pool&) = delete;

 private:
  friend class read_buffer;
  [[nodiscard]] std::unique_ptr<char[]> take();
  void give_back(std::unique_ptr<char[]> data, std::size_t capacity) noexcept;

  std::vector<std::unique_ptr<char[]>> spares_;
};

/// Bytes read and not yet consumed: [begin, end) of its memory.
class read_buffer {
 public:
  [[nodiscard]] std::string_view bytes() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }
  [[nodiscard]] bool empty() const noexcept { return begin_ == end_; }
  [[nodiscard]] bool held() const noexcept { return data_ != nullptr; }

  void consume(std::size_t n) noexcept { begin_ += n; }
  /// Drops every byte buffered.
  void clear() noexcept { begin_ = end_ = 0; }

  /// Makes room after the buffered bytes for a read: takes a buffer from
  /// `pool` when it holds none, moves the unconsumed bytes to the front when
  /// they reach the end, and grows when the buffered bytes fill it, up to
  /// `limit` bytes. False when they fill it at `limit` already.
  [[nodiscard]] bool make_room(buffer_pool& pool, std::size_t limit);
  /// Where a read puts its bytes, and how many fit.
  [[nodiscard]] char* space() noexcept { return data_.get() + end_; }
  [[nodiscard]] std::size_t space_size() const noexcept { return capacity_ - end_; }
  void filled(std::size_t n) noexcept { end_ += n; }

  /// Gives the memory back to `pool` (or frees it), dropping what is buffered.
  void release(buffer_pool& pool) noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tolvek::main
