#include "store/maintenance.hpp"

#include "store/detail/append_under_way.hpp"
#include "sys/calls.hpp"
#include "sys/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace tolvek::store {
namespace {

namespace fs = std::filesystem;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

store_error os_failure(std::string_view step, const fs::path& path, int error) {
  return store_error{std::string(step) + ' ' + path.string() + ": " + sys::os_error_text(error)};
}

/// How often the store is opened again because the file locked was no longer the
/// one at the path (another rewrite renamed a file over it meanwhile).
constexpr int max_reopens = 64;

/// Syncs the directory that holds `path`, so that a rename or a new name in it
/// is on the disk.
std::expected<void, store_error> sync_directory(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto fd = sys::open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(os_failure("cannot open the directory", dir, fd.error()));
  if (auto synced = sys::sync(fd->get()); !synced) {
    return std::unexpected(os_failure("cannot sync the directory", dir, synced.error()));
  }
  return {};
}

/// Gives the new file `fd` the permissions and, where this process may, the owner
/// of the file `like`. Whether the owner was given (or already the same).
std::expected<bool, int> dress_like(int fd, const struct stat& like) {
  if (::fchmod(fd, like.st_mode & 07777) != 0) return std::unexpected(errno);
  if (like.st_uid == ::geteuid() && like.st_gid == ::getegid()) return true;
  return ::fchown(fd, like.st_uid, like.st_gid) == 0;
}

/// A new file `path` that holds `bytes`, dressed like `like` and synced; removed
/// again on failure.
std::expected<bool, store_error> write_new_file(const fs::path& path, std::string_view bytes, const struct stat& like) {
  // O_EXCL refuses any existing name, a symbolic link included.
  auto fd = sys::open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(os_failure("cannot create", path, fd.error()));
  auto fail = [&](std::string_view step, int error) {
    static_cast<void>(fd->close());
    ::unlink(path.c_str());
    return std::unexpected(os_failure(step, path, error));
  };
  if (auto put = sys::write_all(fd->get(), bytes); !put) return fail("cannot write", put.error());
  const auto dressed = dress_like(fd->get(), like);
  if (!dressed) return fail("cannot set the permissions of", dressed.error());
  if (auto synced = sys::sync(fd->get()); !synced) return fail("cannot sync", synced.error());
  if (fd->close() != 0 && errno != EINTR) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_failure("cannot write", path, error));
  }
  return *dressed;
}

/// The path a rename must replace: the file a symbolic link at `path` names, or
/// `path` itself.
std::expected<fs::path, store_error> file_behind(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_symlink(status)) return path;
  auto target = fs::canonical(path, ec);
  if (ec) return std::unexpected(os_failure("cannot follow", path, ec.value()));
  return target;
}

std::expected<std::string, store_error> read_whole(int fd, const fs::path& path, std::size_t size_hint) {
  std::string bytes;
  bytes.reserve(size_hint);
  std::size_t at = 0;
  char buffer[1 << 16];
  for (;;) {
    const auto got = sys::pread_some(fd, buffer, sizeof buffer, static_cast<off_t>(at));
    if (!got) return std::unexpected(os_failure("cannot read", path, got.error()));
    if (*got == 0) break;
    bytes.append(buffer, *got);
    at += *got;
  }
  return bytes;
}

}  // namespace

bool held_store::tail_may_be_under_way() const {
  if (bytes_.empty() || bytes_.back() == '\n') return false;
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return false;
  return detail::append_may_be_under_way(bytes_.size(), static_cast<std::uint64_t>(now.st_size),
                                         nanoseconds(now.st_mtim), now_ns());
}

std::int64_t held_store::settles_in_ns() const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return 0;
  const std::int64_t left = nanoseconds(now.st_mtim) + detail::append_settle_ns - now_ns();
  return left < 0 ? 0 : left;
}

std::expected<std::optional<held_store>, store_error> hold_store(const fs::path& given, hold_for purpose) {
  const auto path = file_behind(given);
  if (!path) return std::unexpected(path.error());
  // O_NONBLOCK: a FIFO in the store's place must not stall the open.
  const int flags = (purpose == hold_for::cut ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < max_reopens; ++attempt) {
    auto fd = sys::open_file(path->c_str(), flags);
    if (!fd) {
      // ENOTDIR: a plain file stands where the directory should be; the
      // service's reader takes that for no store too.
      if (fd.error() == ENOENT || fd.error() == ENOTDIR) return std::nullopt;
      return std::unexpected(os_failure("cannot open", *path, fd.error()));
    }
    held_store held(std::move(*fd), *path);
    struct stat& info = held.info_;
    if (::fstat(held.fd_.get(), &info) != 0) return std::unexpected(os_failure("cannot look at", *path, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(store_error{path->string() + " is not a regular file"});
    if (auto locked = sys::lock_exclusive(held.fd_.get()); !locked) {
      return std::unexpected(os_failure("cannot lock", *path, locked.error()));
    }
    struct stat at_path {};
    if (::stat(path->c_str(), &at_path) != 0) {
      if (errno == ENOENT) return std::nullopt;  // moved away while we waited
      return std::unexpected(os_failure("cannot look at", *path, errno));
    }
    if (!sys::same_file(at_path, info)) continue;  // renamed over while we waited
    // The status again under the lock: size and time as the bytes are read.
    if (::fstat(held.fd_.get(), &info) != 0) return std::unexpected(os_failure("cannot look at", *path, errno));
    auto bytes = read_whole(held.fd_.get(), *path, static_cast<std::size_t>(info.st_size));
    if (!bytes) return std::unexpected(bytes.error());
    held.bytes_ = std::move(*bytes);
    return held;
  }
  return std::unexpected(store_error{path->string() + " was replaced while waiting for its lock, " +
                                     std::to_string(max_reopens) + " times"});
}

std::expected<replaced_store, store_error> replace_store(held_store&& held, std::string_view bytes) {
  const held_store old = std::move(held);  // released at the end, after the rename
  const fs::path& path = old.path();
  // Beside the store, so that the rename stays on its file system; the process
  // id keeps two tools apart, O_EXCL anything else.
  fs::path fresh = path;
  fresh += ".new-" + std::to_string(::getpid());
  auto owner = write_new_file(fresh, bytes, old.info());
  if (!owner) return std::unexpected(owner.error());
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(os_failure("cannot rename the new file over", path, error));
  }
  // The store is replaced from here on: a failed sync of the directory is no
  // failure of the rewrite, only a rename the disk may not hold yet.
  replaced_store done{path, *owner, true};
  done.directory_synced = sync_directory(path).has_value();
  return done;
}

std::expected<cut_store, store_error> cut_tail(held_store& held, std::size_t from, const fs::path& side) {
  const std::string& bytes = held.bytes_;
  if (from > bytes.size()) return std::unexpected(store_error{"nothing to cut at byte " + std::to_string(from)});
  const std::string_view tail = std::string_view(bytes).substr(from);
  auto owner = write_new_file(side, tail, held.info_);
  if (!owner) return std::unexpected(owner.error());
  if (auto synced = sync_directory(side); !synced) {
    ::unlink(side.c_str());
    return std::unexpected(synced.error());
  }
  if (auto cut = sys::truncate_to(held.fd_.get(), static_cast<off_t>(from)); !cut) {
    ::unlink(side.c_str());
    return std::unexpected(os_failure("cannot shorten", held.path_, cut.error()));
  }
  if (auto synced = sys::sync(held.fd_.get()); !synced) {
    return std::unexpected(os_failure("cannot sync", held.path_, synced.error()));
  }
  const std::size_t moved = tail.size();
  held.bytes_.resize(from);
  ::fstat(held.fd_.get(), &held.info_);
  return cut_store{side, moved, *owner};
}

}  // namespace tolvek::store
