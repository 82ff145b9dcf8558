// Holding the store's page cache in huge pages. A store grown by appends, a
// line per write(), sits in the page cache in 4 KiB pages, and every page read
// then costs the kernel a lookup and a copy of its own: such a store reads at
// two thirds to three quarters of the rate of the same bytes written at once.
// On request (madvise MADV_COLLAPSE over a mapping of the file) the kernel
// rebuilds a stretch of the cached file in one huge page (2 MiB on x86-64),
// after which it reads like the copied store. Appends only ever add to the end,
// so a whole stretch, once rebuilt, stays so.
//
// The collapser does this on a thread of its own, off every request's path:
// a while after it starts and then every few seconds it looks at the store's
// size and rebuilds the whole stretches that are new since its last look,
// starting over when a new file has been renamed to the path (the store tool's
// rewrites). It holds the store open for writing while it asks, as an append
// does: a kernel that collapses a file only while nobody writes to it then
// refuses, since such a kernel drops the whole cache of a collapsed file,
// dirty pages included, the next time the file is opened for writing.
// Everything it does is a hint: where the kernel cannot (an older kernel, a
// file system without large pages in its cache, no free huge page) nothing
// changes but the speed, and it tries again later.
//
// The bytes after the last whole stretch, the whole store while it is smaller
// than one, cannot be collapsed. They are refolded instead: dropped from the
// cache and read again at once, through a mapping that asks for huge pages,
// which the kernel fills in folios of up to 1 MiB, as it caches a file written
// at once. Only where the disk holds what the cache does, checked by reading
// them around the cache (where the file system says it does so): a page whose
// writing back failed is held only in the cache. That costs reads of those
// bytes from the disk, so it is done as they grow by a quarter, about a dozen
// times a stretch, and never again for a file once it was refused.
//
//   store::cache_collapser collapser(store::default_store_path);   // runs until it goes
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tolvek::store {

/// The size of one huge page of the page cache: the kernel's PMD size, 2 MiB
/// where it does not say.
[[nodiscard]] std::uint64_t huge_page_size();

/// Asks the kernel to hold bytes [from, to) of the open file `fd` in huge
/// pages; both multiples of huge_page_size() and `to` at most the file's size.
/// It holds a descriptor of the file open for writing meanwhile (through
/// /proc/self/fd), without which some kernels would later drop the file's
/// cache, dirty pages included. False where it did not (errno says why).
[[nodiscard]] bool collapse_cached(int fd, std::uint64_t from, std::uint64_t to);

/// Has the kernel read bytes [from, to) of the open file `fd` into its cache
/// afresh, in folios as large as its file system takes: drops them from the
/// cache and reads them again through a mapping that asks for huge pages.
/// `from` is a multiple of huge_page_size(), `to` of 4096 and at most the
/// file's size. Only where the disk holds every byte that the cache does
/// (read with O_DIRECT, which writes back the dirty pages first, and only
/// where statx says the file system reads the disk for it): a page whose
/// writing back failed would otherwise be dropped with the only copy of its
/// bytes. False where a step failed or the disk differs (errno says why; EIO
/// for the latter, EOPNOTSUPP where O_DIRECT may read the cache); nothing was
/// dropped unless the last step failed.
[[nodiscard]] bool refold_cached(int fd, std::uint64_t from, std::uint64_t to);

/// Keeps the whole huge-page stretches of the file at a path collapsed as it
/// grows, and the bytes after them (the whole of a file smaller than one
/// stretch) refolded into large folios: a thread that looks every `interval`,
/// and look() for a look on the caller's thread.
class cache_collapser {
 public:
  struct timing {
    std::chrono::milliseconds first_look{std::chrono::seconds(1)};
    std::chrono::milliseconds interval{std::chrono::seconds(5)};
    /// The wait after the kernel refused, doubled on every refusal up to this.
    std::chrono::milliseconds longest_wait{std::chrono::minutes(5)};
  };

  /// Starts the thread, unless `interval` is zero (collapse_new() alone then).
  explicit cache_collapser(std::filesystem::path path, timing t);
  explicit cache_collapser(std::filesystem::path path) : cache_collapser(std::move(path), timing{}) {}
  cache_collapser(const cache_collapser&) = delete;
  cache_collapser& operator=(const cache_collapser&) = delete;
  /// Stops the thread, waiting for the stretch being collapsed.
  ~cache_collapser();

  struct looked {
    std::uint64_t collapsed = 0;  ///< the end of the run of collapsed stretches from the file's start
    std::uint64_t whole = 0;      ///< the end of the file's last whole stretch
    std::uint64_t refolded = 0;   ///< the end of the refolded bytes after it (`whole` where none are)
  };
  /// One look: collapses the file's whole stretches not collapsed before, a
  /// stretch at a time, until the kernel refuses one, and refolds the bytes
  /// after the last whole stretch when they have grown by a quarter since
  /// they were last refolded (and by 64 KiB at least), unless a refold was
  /// refused for this file before. All 0 when the path holds no file.
  looked look();
  /// look().collapsed.
  std::uint64_t collapse_new();

 private:
  void refold_tail(int fd, std::uint64_t whole, std::uint64_t size);
  void run();

  std::filesystem::path path_;
  timing timing_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t done_ = 0;  // of the file dev_/ino_
  static constexpr std::uint64_t no_tail = UINT64_MAX;
  std::uint64_t tail_from_ = no_tail;  // where the refolded bytes start: the last whole stretch's end
  std::uint64_t refolded_ = 0;         // and where they end
  bool refold_off_ = false;            // refused for this file
  static constexpr std::uint64_t refold_least = 64 * 1024;
  std::uint64_t looks_ = 0;
  /// Every this many looks, every stretch is asked again.
  static constexpr std::uint64_t sweep_every = 12;
  std::mutex look_;         // one look at a time
  std::mutex mutex_;  // for wake_
  std::condition_variable wake_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvek::store
