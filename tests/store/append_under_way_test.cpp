// The rule that decides when a pass may leave a bad last line out: only while an
// append may still be writing it.
#include "store/detail/append_under_way.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tolvek::store::detail {
namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(Freshness, AnAppendMayBeUnderWayOnlyWhileTheFileGrowsOrJustChanged) {
  const std::int64_t now = 1'800'000'000 * second;
  struct under_way_case {
    const char* what;
    std::uint64_t size_read;
    std::uint64_t size_now;
    std::int64_t changed;
    bool under_way;
  };
  const std::vector<under_way_case> cases{
      {"changed just now", 100, 100, now, true},
      {"changed a second ago", 100, 100, now - second, true},
      {"changed just under the window ago", 100, 100, now - append_settle_ns + 1, true},
      {"changed exactly the window ago", 100, 100, now - append_settle_ns, false},
      {"still for ten seconds", 100, 100, now - 10 * second, false},
      {"still for a day", 100, 100, now - 86'400 * second, false},
      {"grown since it was read, though long still", 100, 101, now - 10 * second, true},
      {"shortened since it was read", 100, 50, now - 10 * second, false},
      // A time of change ahead of the clock: restored from a host whose clock ran
      // ahead, or the clock was stepped back.
      {"changed a moment in the future", 100, 100, now + 1, false},
      {"changed an hour in the future", 100, 100, now + 3600 * second, false},
      {"changed far in the future", 100, 100, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(append_may_be_under_way(c.size_read, c.size_now, c.changed, now), c.under_way);
  }
}

}  // namespace
}  // namespace tolvek::store::detail
