/*
 * Takes a file that grew past the bytes read as still being written, and otherwise goes by its
 * age.
 */
#include "store/detail/freshness.hpp"

namespace tolvek::store::detail {

bool append_may_be_under_way(std::uint64_t size_read, std::uint64_t size_now, std::int64_t changed_ns,
                             std::int64_t now_ns) {
  if (size_now > size_read) {
    return true;
  }
  return now_ns - changed_ns < append_settle_ns;
}

}  // namespace tolvek::store::detail
