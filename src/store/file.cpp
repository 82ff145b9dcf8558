#include "store/detail/file.hpp"

#include "store/detail/append_under_way.hpp"
#include "sys/calls.hpp"
#include "sys/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

namespace tolvek::store::detail {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::expected<std::size_t, std::string> file_source::read(char* to, std::size_t room) {
  if (left_ == 0) {
    return 0;
  }
  auto got = sys::read_some(fd_.get(), to, std::min(room, left_));
  if (!got) {
    return std::unexpected(sys::os_error_text(got.error()));
  }
  // 0: the file was emptied or shortened while it was read.
  left_ = *got == 0 ? 0 : left_ - *got;
  read_ += *got;
  return *got;
}

std::expected<bool, std::string> file_source::read_at(char* to, std::size_t size, std::uint64_t offset) const {
  for (std::size_t got = 0; got < size;) {
    auto n = sys::pread_some(fd_.get(), to + got, size - got, static_cast<off_t>(offset + got));
    if (!n) {
      return std::unexpected(sys::os_error_text(n.error()));
    }
    if (*n == 0) {
      return false;
    }
    got += *n;
  }
  return true;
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
  off_t end = 0;  // the end of the last piece written, 0 before the first
};

// Writes the whole line, the rest at once after a partial write, and notes in
// `where` where each piece landed: after a write in append mode the file offset
// is the end of that write. On a failure `where` still tells what went in.
std::expected<void, store_error> write_line(int fd, std::string_view line, landing& where) {
  bool first = true;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = sys::retrying([&] { return ::write(fd, rest.data(), rest.size()); });
    if (n < 0) {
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
      // A writer that does not take the lock came between two pieces.
      where.contiguous = false;
    }
    where.end = at;
    first = false;
  }
  return {};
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
  const auto n = sys::pread_some(fd, &before, 1, where.start - 1);
  // Nothing there: the file was emptied or cut short meanwhile, so no fragment
  // lies in front of the line either.
  return !n || *n != 1 || before == '\n';
}

// The store opened to append to. It is opened for reading too, to look at the
// byte before a line once it is written; a file that is writable but not
// readable is opened for writing alone, and so is a FIFO, which would otherwise
// count this process as its reader. O_NONBLOCK changes nothing for a file, and
// makes a FIFO without a reader fail rather than hang.
struct append_target {
  sys::file_descriptor fd;
  mode_t type = 0;        ///< S_IFREG, S_IFCHR, ... as opened
  bool readable = false;  ///< opened for reading as well
  bool locked = false;    ///< holds the store's lock
  struct stat st {};      ///< as it was once locked (or opened, when not locked)

  [[nodiscard]] bool regular() const { return type == S_IFREG; }
  /// Whether the landing of a line can be checked and a failed one taken back.
  [[nodiscard]] bool checkable() const { return regular() && readable; }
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
  const mode_t type = st.st_mode & S_IFMT;
  if (type != S_IFIFO) {
    return append_target{std::move(*fd), type, !write_only, false, st};
  }
  static_cast<void>(fd->close());
  auto writer = sys::open_file(path.c_str(), O_WRONLY | flags, 0666);
  if (!writer) {
    return std::unexpected(store_error{sys::os_error_text(writer.error())});
  }
  return append_target{std::move(*writer), type, false, false, st};
}

// How often an append opens the store again because the file it locked was no
// longer the one at the path, before it gives up.
constexpr int max_reopens = 16;

// The store opened and locked for one append. Every append holds the store's
// exclusive lock for its write, and so does the store tool while it rewrites
// the store and renames the new file into its place; an append that waited on
// a file no longer at the path (renamed over, moved away) opens the path again.
// Holding the lock, an append knows that no other append of the service lands
// after its line, so that a line it could not finish can be taken back.
// Where the file system has no locks, the append goes on without one.
std::expected<append_target, store_error> open_locked(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < max_reopens; ++attempt) {
    auto target = open_for_append(path);
    if (!target || !target->regular()) {
      return target;  // devices and FIFOs: nothing to lock or take back
    }
    if (!sys::lock_exclusive(target->fd.get())) {
      return target;
    }
    target->locked = true;
    if (::fstat(target->fd.get(), &target->st) != 0) {
      return std::unexpected(store_error{sys::os_error_text(errno)});
    }
    struct stat at_path {};
    if (::stat(path.c_str(), &at_path) == 0 && sys::same_file(at_path, target->st)) {
      return target;
    }
  }
  return std::unexpected(
      store_error{"the store was replaced while the post waited to be written, " + std::to_string(max_reopens) + " times"});
}

// Sets the line's room aside before a byte of it is written, where the file
// system can (ext4, XFS, tmpfs, btrfs): on a full disk the append then fails
// whole, with nothing written. A file system that cannot reserve goes on to the
// write, whose failure is taken back instead. Most lines of a few hundred bytes
// land in the file's last block, which is there already: a file whose blocks
// cover the line's end needs no call.
std::expected<void, store_error> reserve_room(int fd, const struct stat& st, off_t at, std::size_t bytes) {
  constexpr off_t stat_block = 512;  // st_blocks counts these, whatever the file system's block
  if (st.st_size == at && st.st_blocks * stat_block >= at + static_cast<off_t>(bytes)) {
    return {};
  }
  const int done = sys::retrying([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(bytes)); });
  if (done == 0 || (errno != ENOSPC && errno != EDQUOT)) {
    return {};
  }
  return std::unexpected(store_error{sys::os_error_text(errno)});
}

// Takes back what a failed write put in after `before`, the file's end when it
// began: only when the file still ends where that write left it, so that no
// byte of another writer's goes. Whether the file ends at `before` afterwards.
bool take_back(int fd, const landing& where, off_t before) {
  if (!where.placed || where.end <= before) {
    return true;  // nothing of it went in
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != where.end) {
    return false;
  }
  return sys::truncate_to(fd, before).has_value();
}

// Whether the file ends inside a line that no append can still be writing: its
// last byte is no line feed, and by the rule of append_under_way.hpp it has
// been still for a while (or is dated ahead of the clock). A line that a writer without the
// lock is still copying in also leaves the file without its line feed for a
// moment; a line feed written in front of the next line then would make a blank
// line. The time is looked at first: under steady traffic the file has always
// just changed, and the last byte need not be read at all.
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
  const auto got = sys::pread_some(fd, &last, 1, st.st_size - 1);
  return got && *got == 1 && last != '\n';
}

// What stands at the store's path when it is not a regular file.
std::string_view kind_of(mode_t type) {
  switch (type) {
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
  }
}

// One write of the line, or of a line feed and the line, from the end the file
// has at `before`. A write that fails is taken back when the lock allows it.
std::expected<landing, store_error> write_at_end(const append_target& target, std::string_view bytes, off_t before) {
  const int fd = target.fd.get();
  if (target.locked) {
    if (auto room = reserve_room(fd, target.st, before, bytes.size()); !room) {
      return std::unexpected(std::move(room.error()));
    }
  }
  landing where{.placed = target.checkable()};
  auto written = write_line(fd, bytes, where);
  if (written) {
    return where;
  }
  if (target.locked && target.checkable() && !take_back(fd, where, before)) {
    written.error().description += "; the part written stays at the end of the store";
  }
  return std::unexpected(std::move(written.error()));
}

}  // namespace

std::expected<void, store_error> append_to_file(std::string_view line, const std::filesystem::path& path) {
  // O_APPEND places each write at the end of the file as it is then; the lock
  // keeps the service's appends apart besides, so that a failed one can be
  // taken back before another lands after it.
  auto target = open_locked(path);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  const int fd = target->fd.get();
  // After a line that a crash, a copy taken during an append or a writer
  // without the lock left without its end, the line goes in with a line feed in
  // front, so that it stands on a line of its own and whatever came before (a
  // fragment, or a whole record that only lacks its line feed) stays as it is.
  std::string prefixed;
  if (target->locked && target->checkable() && ends_in_a_settled_fragment(fd, target->st)) {
    prefixed.reserve(line.size() + 1);
    prefixed.push_back('\n');
    prefixed.append(line);
  }
  // A line that lands glued onto a fragment after all (one left a moment ago)
  // is written once more: the second copy lands after the first, whose line
  // feed ends the bad line, and stands alone; the operator's salvage takes the
  // bad line out and keeps the post.
  off_t before = target->st.st_size;
  for (int attempt = 0;; ++attempt) {
    const bool with_line_feed = attempt == 0 && !prefixed.empty();
    auto where = write_at_end(*target, with_line_feed ? std::string_view(prefixed) : line, before);
    if (!where) {
      return std::unexpected(std::move(where.error()));
    }
    // Behind its own line feed the line stands alone if it went in whole.
    if (with_line_feed ? where->contiguous : stands_alone(fd, *where)) {
      break;
    }
    if (attempt == 1) {
      return std::unexpected(store_error{"the line landed after an unfinished line, twice"});
    }
    before = where->end;
  }
  // A device or a FIFO took the line, but nothing a page reads holds it.
  if (!target->regular()) {
    return std::unexpected(store_error{"the store is " + std::string(kind_of(target->type)) + ", not a regular file"});
  }
  // Some file systems report a failed write only here. After EINTR the descriptor
  // is gone on Linux and the data was handed over, so that is no failure.
  if (target->fd.close() != 0 && errno != EINTR) {
    return std::unexpected(store_error{sys::os_error_text(errno)});
  }
  return {};
}

}  // namespace tolvek::store::detail
