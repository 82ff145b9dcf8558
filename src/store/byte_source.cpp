/*
 * Serves text already in memory through read(), which copies at most `room` bytes, moves past them
 * and returns 0 once all are given.
 */
#include "store/detail/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace tolvek::store::detail {

// The first `size` bytes stay unset until the caller fills them.
padded_text::padded_text(std::size_t size) : bytes_(new char[size + padding]), size_(size) {
  std::memset(bytes_.get() + size, ' ', padding);
}

padded_text padded_text::copy_of(std::string_view text) {
  padded_text out(text.size());
  std::memcpy(out.bytes_.get(), text.data(), text.size());
  return out;
}

std::expected<std::size_t, std::string> text_in_place::read(char* to, std::size_t room) {
  const std::size_t n = std::min(room, text_.size() - given_);
  std::memcpy(to, text_.data() + given_, n);
  given_ += n;
  return n;
}

std::expected<std::size_t, std::string> text_source::read(char* to, std::size_t room) {
  // With ample room, 10 bytes and a piece_ of 4 arrive as 4, 4 and 2.
  const std::size_t n = std::min({room, rest_.size(), piece_});
  std::memcpy(to, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace tolvek::store::detail
