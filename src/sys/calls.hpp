// The blocking system calls the store and its tool make, retried while a signal
// interrupts them, their failure as the errno value.
//
//   auto got = sys::read_some(fd, buffer, sizeof buffer);   // 0 at the end
//   if (!got) return sys::os_error_text(got.error());
//   if (auto put = sys::write_all(fd, line); !put) ...      // short writes go on
//   sys::write_error_line("Could not save the post, got ...\n");
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>

namespace tolvek::sys {

/// Calls `call` again for as long as it fails with EINTR; its last result. For
/// calls that fail with -1 and errno.
template <class Call>
auto retrying(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

/// One read(2) of at most `room` bytes: how many came, 0 at the end.
[[nodiscard]] std::expected<std::size_t, int> read_some(int fd, char* to, std::size_t room);

/// One pread(2) of at most `room` bytes at `at`: how many came, 0 at the end.
[[nodiscard]] std::expected<std::size_t, int> pread_some(int fd, char* to, std::size_t room, off_t at);

/// Writes all of `bytes`, going on after short writes. A write that takes
/// nothing fails with EIO; a descriptor opened non-blocking may fail with EAGAIN.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

/// flock(2) with LOCK_EX: waits for the file's exclusive lock.
[[nodiscard]] std::expected<void, int> lock_exclusive(int fd);

/// ftruncate(2) and fsync(2).
[[nodiscard]] std::expected<void, int> truncate_to(int fd, off_t size);
[[nodiscard]] std::expected<void, int> sync(int fd);

/// Whether two stat results name the same file (device and inode).
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Writes one line to standard error with a single write(2), so that lines of
/// several threads never mix. Nothing is left to do when standard error itself
/// fails, so a failure is dropped.
void write_error_line(std::string_view line) noexcept;

}  // namespace tolvek::sys
