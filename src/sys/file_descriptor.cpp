/*
 * Opens and closes the descriptors that file_descriptor owns.
 */
#include "sys/file_descriptor.hpp"

#include "sys/calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::sys {

// The member becomes -1 before the call, so the destructor cannot close the same number again,
// even when this close fails.
int file_descriptor::close() noexcept { return ::close(std::exchange(fd_, -1)); }

void file_descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<file_descriptor, int> open_file(const char* path, int flags, mode_t mode) {
  const int fd = retrying([&] { return ::open(path, flags, mode); });
  if (fd < 0) return std::unexpected(errno);
  return file_descriptor(fd);
}

}  // namespace tolvek::sys
