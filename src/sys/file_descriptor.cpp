/*
 * Opens descriptors, retrying when a signal interrupts, and closes them at most once per owner.
 */
#include "sys/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::sys {

// `fd_` becomes -1 before the close, so the destructor cannot close a reused number.
int file_descriptor::close() noexcept { return ::close(std::exchange(fd_, -1)); }

void file_descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<file_descriptor, int> open_file(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) return file_descriptor(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace tolvek::sys
