// Changing the live store beside the service's appends: the store tool's side of
// the store's lock. Every append of the service holds the store's exclusive lock
// (flock) for its write and, once it has the lock, opens the path again when the
// file it locked is no longer the one there. So a change made under the same lock
// loses no append: what is read under it is the whole store, and an append that
// waited behind a rewrite writes into the new file.
//
//   auto held = store::hold_store(path, store::hold_for::rewrite);
//   if (!held) fail(held.error().description);
//   if (!*held) nothing_there();                  // no store at the path
//   auto kept = only_the_good_lines((*held)->bytes());
//   auto done = store::replace_store(std::move(**held), kept);   // lock released after the rename
//
//   auto held = store::hold_store(path, store::hold_for::cut);
//   auto cut = store::cut_tail(**held, last_line_start, side_path);   // tail copied, then cut off
#pragma once

#include "store/store.hpp"
#include "sys/file_descriptor.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::store {

struct replaced_store {
  std::filesystem::path path;  ///< the file replaced
  /// The new file has the old one's owner. False when this process may not give
  /// it (not root and not the owner): the new file is then this process's, and
  /// a service running as the old owner may be unable to append to it.
  bool owner_kept = true;
  /// The directory was synced after the rename. False: the store is replaced,
  /// but a crash of the system soon after may bring the old name back.
  bool directory_synced = true;
};

struct cut_store {
  std::filesystem::path side;  ///< the new file that holds the bytes cut off
  std::size_t bytes = 0;       ///< how many
  bool owner_kept = true;      ///< as for replace_store, of the side file
};

/// What the held store is opened for: reading and renaming a new file over it,
/// or shortening it in place (which needs write access to the file itself).
enum class hold_for { rewrite, cut };

/// The store file held under its exclusive lock, with its bytes as read under the
/// lock. The lock goes with the object (closing the descriptor releases it).
class held_store {
 public:
  held_store(held_store&&) noexcept = default;
  held_store& operator=(held_store&&) noexcept = default;

  /// The whole file as read under the lock.
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  /// The file's status as read under the lock: mode, owner, size, modification time.
  [[nodiscard]] const struct stat& info() const { return info_; }
  /// The path of the file itself (a symbolic link at the given path is followed,
  /// so that a rename replaces the file it names, not the link).
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Whether the bytes end inside a line that a writer which takes no lock may
  /// still be writing, by the rule of append_under_way.hpp: no line feed at the
  /// end, and the file changed less than its settle time ago. The service's own
  /// appends hold the lock, so none of theirs is ever under way here.
  [[nodiscard]] bool tail_may_be_under_way() const;
  /// How long, in nanoseconds, until the file's last change is a settle time old.
  [[nodiscard]] std::int64_t settles_in_ns() const;

 private:
  friend std::expected<std::optional<held_store>, store_error> hold_store(const std::filesystem::path&, hold_for);
  friend std::expected<replaced_store, store_error> replace_store(held_store&&, std::string_view);
  friend std::expected<cut_store, store_error> cut_tail(held_store&, std::size_t, const std::filesystem::path&);
  held_store(sys::file_descriptor fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  sys::file_descriptor fd_;
  std::filesystem::path path_;
  std::string bytes_;
  struct stat info_ {};
};

/// Opens the store at `path`, waits for its exclusive lock (an append under way
/// finishes first), makes sure the file it locked is still the one at the path
/// (else opens the path again), and reads it whole. Nothing when there is no
/// file; a failure when it cannot be opened, locked or read, or is not a regular
/// file.
[[nodiscard]] std::expected<std::optional<held_store>, store_error> hold_store(const std::filesystem::path& path,
                                                                               hold_for purpose);

/// Replaces the held store with `bytes`: writes them to a new file in the same
/// directory, with the old file's permissions and, where allowed, its owner,
/// syncs it, renames it over the store's path, syncs the directory, and only then
/// releases the lock. Appends that waited for the lock then go to the new file.
/// On failure the store is untouched and the new file is gone; once the rename
/// is made the call succeeds (see directory_synced).
[[nodiscard]] std::expected<replaced_store, store_error> replace_store(held_store&& held, std::string_view bytes);

/// Moves the held store's bytes from `from` to its end out of it: copies them to
/// the new file `side` (which must not exist; the store's permissions and, where
/// allowed, owner), syncs it and its directory, then shortens the store to `from`
/// and syncs it, all under the lock, which the caller keeps. On failure before
/// the shortening the store is untouched and the side file is gone.
[[nodiscard]] std::expected<cut_store, store_error> cut_tail(held_store& held, std::size_t from,
                                                             const std::filesystem::path& side);

}  // namespace tolvek::store
