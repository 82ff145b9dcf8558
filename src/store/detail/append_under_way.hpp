// The one rule by which a pass may leave something out of the store: text after
// the last line feed that fails to read as a record may be the first part of a
// line that an append is still writing, and is then left for the next pass
// instead of failing this one.
//
//   if (fault.unterminated && detail::append_may_be_under_way(read, st.st_size, mtime_ns, now_ns)) ...
#pragma once

#include <cstdint>

namespace tolvek::store::detail {

/// How long after its last change an unfinished last line may still be an
/// append in progress.
inline constexpr std::int64_t append_settle_ns = 2'000'000'000;

/// Whether an append may be under way in a file of which a pass read `size_read`
/// bytes: it has grown since (`size_now`), or it was changed (`changed_ns`, the
/// modification time; the time is set before the bytes go in) at most
/// append_settle_ns before `now_ns`, and not after it. A line cut short by a
/// failed write stops passing for one once the file has been still for a while.
[[nodiscard]] bool append_may_be_under_way(std::uint64_t size_read, std::uint64_t size_now, std::int64_t changed_ns,
                                           std::int64_t now_ns);

}  // namespace tolvek::store::detail
