// The id check of the checked path, which the line loop does not compile in.
#include "store/detail/digit_kernels.hpp"

namespace tolvek::store::detail {
namespace {

/// Whether the 20 digits at `p` are, as text, no later than the largest id's:
/// compared as three big-endian numbers, without a branch.
bool at_most_largest_id(const char* p) {
  constexpr const char* largest = "18446744073709551615";
  const auto word = [](const char* q) {
    std::uint64_t w = 0;
    std::memcpy(&w, q, 8);
    return __builtin_bswap64(w);
  };
  std::uint32_t tail = 0, largest_tail = 0;
  std::memcpy(&tail, p + 16, 4);
  std::memcpy(&largest_tail, largest + 16, 4);
  const std::uint64_t a = word(p), b = word(p + 8), c = __builtin_bswap32(tail);
  const std::uint64_t x = word(largest), y = word(largest + 8), z = __builtin_bswap32(largest_tail);
  return static_cast<bool>(static_cast<int>(a < x) |
                           (static_cast<int>(a == x) & (static_cast<int>(b < y) | (static_cast<int>(b == y) & static_cast<int>(c <= z)))));
}

/// Whether the `count` bytes at `p`, 17 to 20 of them, are the digits of a
/// number that fits 64 bits, as read_id says, without a branch; 32 bytes from
/// `p` must be readable.
bool valid_long_id(const char* p, std::size_t count) {
  return static_cast<bool>(static_cast<int>(long_digits(p, count)) &
                           (static_cast<int>(count < 20) | static_cast<int>(at_most_largest_id(p))));
}

}  // namespace

bool valid_id(const char* p, std::size_t count) {
  if (count - 17 < 4) [[likely]] {
    return valid_long_id(p, count);
  }
  std::uint64_t id = 0;
  return read_id(p, count, id);
}

}  // namespace tolvek::store::detail
