/*
 * Runs system calls through the retry loop and turns their raw results into std::expected values.
 * Two helpers do the conversion and read errno at once, before another call can overwrite it. The
 * error line alone goes out without a retry.
 */
#include "sys/calls.hpp"

#include <sys/file.h>
#include <unistd.h>

namespace tolvek::sys {
namespace {

std::expected<void, int> done_or_errno(int result) {
  if (result == 0) return {};
  return std::unexpected(errno);
}

std::expected<std::size_t, int> count_or_errno(ssize_t result) {
  // The sign is tested before the cast, which would make -1 a huge count.
  if (result >= 0) return static_cast<std::size_t>(result);
  return std::unexpected(errno);
}

}  // namespace

std::expected<std::size_t, int> read_some(int fd, char* to, std::size_t room) {
  return count_or_errno(retrying([&] { return ::read(fd, to, room); }));
}

std::expected<std::size_t, int> pread_some(int fd, char* to, std::size_t room, off_t at) {
  return count_or_errno(retrying([&] { return ::pread(fd, to, room, at); }));
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // If 4 of 10 bytes are taken, the next round offers the other 6. After a failure, bytes
    // already taken stay written.
    const ssize_t put = retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (put < 0) return std::unexpected(errno);
    // A result of 0 sets no errno, and going on could loop forever.
    if (put == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, int> lock_exclusive(int fd) {
  return done_or_errno(retrying([&] { return ::flock(fd, LOCK_EX); }));
}

std::expected<void, int> truncate_to(int fd, off_t size) {
  return done_or_errno(retrying([&] { return ::ftruncate(fd, size); }));
}

std::expected<void, int> sync(int fd) {
  return done_or_errno(retrying([&] { return ::fsync(fd); }));
}

void write_error_line(std::string_view line) noexcept {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tolvek::sys
