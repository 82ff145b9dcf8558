#include "store/detail/file.hpp"

#include "store/detail/freshness.hpp"
#include "sys/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

bool file_source::tail_may_be_under_way() const {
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
    const bool no_descriptor = fd.error() == EMFILE || fd.error() == ENFILE;
    return std::unexpected(store_error{sys::os_error_text(fd.error()), 0, no_descriptor});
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

namespace {

// Where the pieces of one line went, write by write.
struct landing {
  bool placed = true;  // every piece's place is known (a regular file, not a FIFO)
  bool contiguous = true;
  off_t start = 0;
  off_t end = 0;
};

// Writes the whole line, the rest at once after a partial write, and notes where
// each piece landed: after a write in append mode the file offset is the end of
// that write.
std::expected<landing, store_error> write_line(int fd, std::string_view line, bool regular) {
  landing where{.placed = regular};
  bool first = true;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Only a FIFO with a reader gets here: let its writes wait as usual.
      if (errno == EAGAIN && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        continue;
      }
      return std::unexpected(store_error{sys::os_error_text(errno)});
    }
    if (n == 0) {
      return std::unexpected(store_error{"failed to write whole buffer"});
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (!where.placed) {
      continue;
    }
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < n) {
      where.placed = false;
      continue;
    }
    if (first) {
      where.start = at - n;
    } else if (at - n != where.end) {
      // Another append came between two pieces of this line.
      where.contiguous = false;
    }
    where.end = at;
    first = false;
  }
  return where;
}

// Whether the line stands on a line of its own: in one piece, and at the start of
// the file or just after a line feed. It does not after a line that a failed
// write, a crash or a copy taken during an append left without its end: then it
// is glued onto that fragment and reads as part of one bad line.
bool stands_alone(int fd, const landing& where) {
  if (!where.placed) {
    return true;  // nothing to tell: a FIFO or a device
  }
  if (!where.contiguous) {
    return false;
  }
  if (where.start == 0) {
    return true;
  }
  char before = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd, &before, 1, where.start - 1);
  } while (n < 0 && errno == EINTR);
  // Nothing there: the file was emptied or cut short meanwhile, so no fragment
  // lies in front of the line either.
  return n != 1 || before == '\n';
}

// The store opened to append to, and whether it is a regular file. It is opened
// for reading too, to look at the byte before a line once it is written; a file
// that is writable but not readable is opened for writing alone, and so is a
// FIFO, which would otherwise count this process as its reader. O_NONBLOCK
// changes nothing for a file, and makes a FIFO without a reader fail rather than
// hang.
struct append_target {
  sys::file_descriptor fd;
  bool regular = false;
  struct stat st {};  ///< as it was opened
};

std::expected<append_target, store_error> open_for_append(const std::filesystem::path& path) {
  constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  auto fd = sys::open_file(path.c_str(), O_RDWR | flags, 0666);
  bool write_only = false;
  if (!fd && fd.error() == EACCES) {
    fd = sys::open_file(path.c_str(), O_WRONLY | flags, 0666);
    write_only = true;
  }
  if (!fd) {
    return std::unexpected(store_error{sys::os_error_text(fd.error())});
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(store_error{sys::os_error_text(errno)});
  }
  if (!S_ISFIFO(st.st_mode)) {
    return append_target{std::move(*fd), S_ISREG(st.st_mode) && !write_only, st};
  }
  static_cast<void>(fd->close());
  auto writer = sys::open_file(path.c_str(), O_WRONLY | flags, 0666);
  if (!writer) {
    return std::unexpected(store_error{sys::os_error_text(writer.error())});
  }
  return append_target{std::move(*writer), false};
}

// Whether the file ends inside a line that no append can still be writing: its
// last byte is no line feed, and by the rule of freshness.hpp it has been still
// for a while (or is dated ahead of the clock). A line that an append is still
// copying in also leaves the file without its line feed for a moment; a line
// feed written in front of the next line then would make a blank line.
// The time is looked at first: under steady traffic the file has always just
// changed, and the last byte need not be read at all.
bool ends_in_a_settled_fragment(int fd, const struct stat& st) {
  if (st.st_size == 0) {
    return false;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (append_may_be_under_way(size, size, nanoseconds(st.st_mtim), nanoseconds(now))) {
    return false;
  }
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

std::expected<void, store_error> append_to_file(std::string_view line, const std::filesystem::path& path) {
  // O_APPEND places each write at the end of the file as it is then, so that
  // concurrent appends never interleave within a line.
  auto target = open_for_append(path);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  sys::file_descriptor& fd = target->fd;
  const bool regular = target->regular;
  // After a line that a failed write, a crash or a copy taken during an append
  // left without its end, the line goes in with a line feed in front, so that it
  // stands on a line of its own and whatever came before (a fragment, or a whole
  // record that only lacks its line feed) stays as it is. Writers that see the
  // same end take turns under an exclusive lock and look again, so that only the
  // first writes the line feed. The lock is taken only then: every other append
  // is the one write, without a lock.
  std::string prefixed;
  if (regular && ends_in_a_settled_fragment(fd.get(), target->st)) {
    int locked = -1;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat now {};
    if (locked == 0 && ::fstat(fd.get(), &now) == 0 && ends_in_a_settled_fragment(fd.get(), now)) {
      prefixed.reserve(line.size() + 1);
      prefixed.push_back('\n');
      prefixed.append(line);
    }
  }
  // A line that lands glued onto a fragment after all (one left a moment ago,
  // or between the look and the write) is written once more: the second copy
  // lands after the first, whose line feed ends the bad line, and stands alone;
  // the operator's salvage takes the bad line out and keeps the post. Only a
  // second fragment put in between by another failed write stops it standing.
  for (int attempt = 0;; ++attempt) {
    const bool with_line_feed = attempt == 0 && !prefixed.empty();
    auto where = write_line(fd.get(), with_line_feed ? std::string_view(prefixed) : line, regular);
    if (!where) {
      return std::unexpected(std::move(where.error()));
    }
    // Behind its own line feed the line stands alone if it went in whole.
    if (with_line_feed ? where->contiguous : stands_alone(fd.get(), *where)) {
      break;
    }
    if (attempt == 1) {
      return std::unexpected(store_error{"the line landed after an unfinished line, twice"});
    }
  }
  // Some file systems report a failed write only here. After EINTR the descriptor
  // is gone on Linux and the data was handed over, so that is no failure.
  if (fd.close() != 0 && errno != EINTR) {
    return std::unexpected(store_error{sys::os_error_text(errno)});
  }
  return {};
}

}  // namespace tolvek::store::detail
