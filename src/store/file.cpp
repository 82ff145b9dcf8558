#include "store/detail/file.hpp"

#include "store/detail/freshness.hpp"
#include "sys/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace tolvek::store::detail {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::expected<std::size_t, std::string> file_source::read(char* to, std::size_t room) {
  for (;;) {
    if (left_ == 0) {
      return 0;
    }
    const ssize_t n = ::read(fd_.get(), to, std::min(room, left_));
    if (n >= 0) {
      // 0: the file was emptied or shortened while it was read.
      left_ = n == 0 ? 0 : left_ - static_cast<std::size_t>(n);
      read_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(sys::os_error_text(errno));
    }
  }
}

bool file_source::append_may_be_under_way() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return false;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return detail::append_may_be_under_way(read_, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                                         nanoseconds(now));
}

std::expected<std::optional<file_source>, store_error> open_store(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the store's place must not stall the worker in open.
  auto fd = sys::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) {
    // ENOTDIR: a plain file stands where the directory should be.
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) {
      return std::nullopt;
    }
    return std::unexpected(store_error{sys::os_error_text(fd.error())});
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(store_error{sys::os_error_text(errno)});
  }
  // A FIFO would stall the first read instead; a device reads as it reads.
  if (S_ISFIFO(st.st_mode)) {
    return std::unexpected(store_error{"a FIFO, not a regular file"});
  }
  // A directory reports a size but fails its first read, with EISDIR.
  const auto size = S_ISDIR(st.st_mode) ? std::size_t{1} : static_cast<std::size_t>(st.st_size);
  return file_source(std::move(*fd), size);
}

std::expected<void, store_error> append_to_file(std::string_view line, const std::filesystem::path& path) {
  // O_APPEND places each write at the end of the file as it is then, so that
  // concurrent appends never interleave within a line. O_NONBLOCK changes
  // nothing for a file, and makes a FIFO without a reader fail rather than hang.
  auto opened = sys::open_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (!opened) {
    return std::unexpected(store_error{sys::os_error_text(opened.error())});
  }
  sys::file_descriptor& fd = *opened;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Only a FIFO with a reader gets here: let its writes wait as usual.
      if (errno == EAGAIN && ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) == 0) {
        continue;
      }
      return std::unexpected(store_error{sys::os_error_text(errno)});
    }
    if (n == 0) {
      return std::unexpected(store_error{"failed to write whole buffer"});
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only here. After EINTR the descriptor
  // is gone on Linux and the data was handed over, so that is no failure.
  if (fd.close() != 0 && errno != EINTR) {
    return std::unexpected(store_error{sys::os_error_text(errno)});
  }
  return {};
}

}  // namespace tolvek::store::detail
