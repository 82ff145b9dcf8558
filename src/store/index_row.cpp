#include "store/detail/index_row.hpp"

#include <algorithm>

namespace tolvek::store::detail {

void row_text::grow(std::size_t size, std::size_t limit) {
  const std::size_t grown = std::max(size, std::min(2 * text_.size(), limit));
  // A fresh string of exactly that capacity: growing the old one in place
  // would at least double it, past the limit. The bytes beyond used_ are
  // written before they are read.
  std::string bigger;
  bigger.reserve(grown);
  bigger.resize_and_overwrite(grown, [this](char* p, std::size_t n) {
    std::memcpy(p, text_.data(), used_);
    return n;
  });
  text_.swap(bigger);
  data_ = text_.data();
  size_ = text_.size();
}

}  // namespace tolvek::store::detail
