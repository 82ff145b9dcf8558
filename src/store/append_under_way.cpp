#include "store/detail/append_under_way.hpp"

namespace tolvek::store::detail {

bool append_may_be_under_way(std::uint64_t size_read, std::uint64_t size_now, std::int64_t changed_ns,
                             std::int64_t now_ns) {
  if (size_now > size_read) {
    return true;
  }
  // A time of change ahead of the clock (a copy restored from a host whose clock
  // ran ahead, a clock stepped back) tells nothing of an append: it never
  // counts as one under way, or a bad last line would pass for one for as long
  // as the clock lags.
  const std::int64_t age = now_ns - changed_ns;
  return age >= 0 && age < append_settle_ns;
}

}  // namespace tolvek::store::detail
