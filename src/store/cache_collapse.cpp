#include "store/cache_collapse.hpp"

#include "sys/calls.hpp"
#include "sys/file_descriptor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <utility>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace tolvek::store {

std::uint64_t huge_page_size() {
  static const std::uint64_t size = [] {
    std::uint64_t bytes = 0;
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    if (in >> bytes && bytes >= 4096 && (bytes & (bytes - 1)) == 0) return bytes;
    return std::uint64_t{2} << 20;
  }();
  return size;
}

namespace {

// A read-only mapping of bytes [from, from + length) of a file at an address
// that is a multiple of the huge page size, as `from` must be: a huge page maps
// only where address and file offset agree in that way. The mapping lies
// within a reservation of its own.
class aligned_mapping {
 public:
  aligned_mapping(int fd, std::uint64_t from, std::size_t length)
      : length_(length), step_(static_cast<std::size_t>(huge_page_size())) {
    room_ = ::mmap(nullptr, length_ + step_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room_ == MAP_FAILED) return;
    const auto start = reinterpret_cast<std::uintptr_t>(room_);
    void* at = reinterpret_cast<void*>((start + step_ - 1) / step_ * step_);
    if (::mmap(at, length_, PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(from)) != MAP_FAILED) {
      at_ = at;
    }
  }
  aligned_mapping(const aligned_mapping&) = delete;
  aligned_mapping& operator=(const aligned_mapping&) = delete;
  ~aligned_mapping() {
    if (room_ == MAP_FAILED) return;
    const int error = errno;
    ::munmap(room_, length_ + step_);
    errno = error;
  }
  /// Where the file's bytes are mapped, or nullptr where they are not.
  [[nodiscard]] void* at() const { return at_; }
  /// madvise over the whole mapping, again while interrupted; false where it failed.
  [[nodiscard]] bool advise(int advice) const {
    return sys::retrying([&] { return ::madvise(at_, length_, advice); }) == 0;
  }

 private:
  std::size_t length_;
  std::size_t step_;
  void* room_ = MAP_FAILED;
  void* at_ = nullptr;
};

// The open file `fd` opened afresh with `flags`, through /proc/self/fd: the
// same file whatever its path now names.
std::expected<sys::file_descriptor, int> reopened(int fd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return sys::open_file(self.c_str(), flags);
}

// The size of the pages that the refold works in: ranges a multiple of it, and
// of the block size that O_DIRECT reads need.
constexpr std::size_t page_bytes = 4096;

}  // namespace

bool collapse_cached(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return true;
  // A writer of the file is held for as long as the kernel may collapse it.
  // Kernels that cache a file in huge pages only while nobody has it open for
  // writing drop its whole page cache, dirty pages with the posts not yet
  // written back among them, when a writer opens it later, as every append
  // does: with a writer held they refuse instead. Kernels whose file systems
  // cache large pages for writing as well collapse all the same.
  auto writer = reopened(fd, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (!writer) return false;
  const aligned_mapping mapping(fd, from, static_cast<std::size_t>(to - from));
  return mapping.at() != nullptr && mapping.advise(MADV_COLLAPSE);
}

namespace {

// Reads all of [from, from + length) of `fd` into `to`, at most `step` bytes
// a call; false on an error or where the file ends first.
bool read_whole(int fd, char* to, std::size_t length, std::uint64_t from, std::size_t step) {
  for (std::size_t got = 0; got < length;) {
    const auto n = sys::pread_some(fd, to + got, std::min(step, length - got), static_cast<off_t>(from + got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// Whether the file system reads `fd` around the cache when asked to: it says
// so (statx) where O_DIRECT reads the disk, with alignments that the refold's
// pages meet. Elsewhere (a file whose data goes through the journal, and
// kernels that do not say) an O_DIRECT read may come from the cache itself.
bool reads_direct(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return false;
  const bool direct = (st.stx_mask & STATX_DIOALIGN) != 0 && st.stx_dio_mem_align != 0 &&
                      st.stx_dio_offset_align != 0 && page_bytes % st.stx_dio_mem_align == 0 &&
                      page_bytes % st.stx_dio_offset_align == 0;
  if (!direct) errno = EOPNOTSUPP;
  return direct;
}

// Whether the disk holds what readers get from the cache for [from, from +
// length) of `fd`, both page-aligned: the cached bytes beside the same range
// read around the cache (O_DIRECT, which writes back the dirty pages in it
// first). A page whose writing back failed is left clean in the cache, and
// there only: the disk holds other bytes for it, or none.
bool cache_on_disk(int fd, std::uint64_t from, std::size_t length) {
  if (!reads_direct(fd)) return false;
  auto direct = reopened(fd, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (!direct) return false;
  // Without the memory for the two copies the refold is refused, not the
  // process ended.
  const std::unique_ptr<char[]> cached(new (std::nothrow) char[length]);
  struct aligned_free {
    void operator()(char* p) const { std::free(p); }
  };
  const std::unique_ptr<char, aligned_free> on_disk(static_cast<char*>(std::aligned_alloc(page_bytes, length)));
  if (!cached || !on_disk) {
    errno = ENOMEM;
    return false;
  }
  // The direct reads go a quarter of a megabyte at a time: the file system
  // holds appends back while one reads from the disk.
  constexpr std::size_t direct_step = 256 * 1024;
  if (!read_whole(fd, cached.get(), length, from, length) ||
      !read_whole(direct->get(), on_disk.get(), length, from, direct_step)) {
    return false;
  }
  if (std::memcmp(cached.get(), on_disk.get(), length) != 0) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

bool refold_cached(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return true;
  const auto length = static_cast<std::size_t>(to - from);
  // Faults in a mapping that asks for huge pages read the file in folios as
  // large as the file system takes. Both steps are asked first, so that
  // nothing is dropped where the kernel has no such thing: the populate over
  // no bytes, which a kernel without it refuses all the same, since over the
  // pages it would map them, and the kernel drops no mapped page.
  const aligned_mapping mapping(fd, from, length);
  if (mapping.at() == nullptr || !mapping.advise(MADV_HUGEPAGE) ||
      sys::retrying([&] { return ::madvise(mapping.at(), 0, MADV_POPULATE_READ); }) != 0) {
    return false;
  }
  // The kernel drops only clean pages, but a page whose writing back failed is
  // clean too, with the only copy of its posts: nothing is dropped unless the
  // disk holds every byte. The range lies below the last page, which the next
  // append writes into, so no append changes it meanwhile.
  if (!cache_on_disk(fd, from, length)) return false;
  if (const int error = ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
      error != 0) {
    errno = error;
    return false;
  }
  // Read back at once rather than by the next page a reader asks for. The
  // populate fails where the file was cut meanwhile (the store tool's heal)
  // instead of faulting as a load would.
  return mapping.advise(MADV_POPULATE_READ);
}

cache_collapser::cache_collapser(std::filesystem::path path, timing t) : path_(std::move(path)), timing_(t) {
  if (timing_.interval.count() == 0) return;
  // The thread takes no signal: the stop signals are the server's, whose
  // threads each block them and leave them to one thread that waits for them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tolvek-cache");
    run();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

cache_collapser::~cache_collapser() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A look under way stops after its stretch.
  if (thread_.joinable()) thread_.join();
}

std::uint64_t cache_collapser::collapse_new() { return look().collapsed; }

cache_collapser::looked cache_collapser::look() {
  const std::lock_guard look(look_);
  auto fd = sys::open_file(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    // A file not seen before: a new store, or the tool's rewrite renamed over it.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    done_ = 0;
    tail_from_ = no_tail;
    refold_off_ = false;
  }
  const std::uint64_t step = huge_page_size();
  const std::uint64_t whole = static_cast<std::uint64_t>(st.st_size) / step * step;
  // A file cut back keeps its collapsed stretches below the cut. Now and then
  // every stretch is asked again, which costs little where they are collapsed
  // already: a cut inside a stretch (the tool's heal) that the file grew back
  // over between two looks, or a rewrite given the inode number of the file it
  // replaced, is not seen otherwise.
  done_ = std::min(done_, whole);
  if (++looks_ % sweep_every == 0) done_ = 0;
  while (done_ < whole && !stopping_ && collapse_cached(fd->get(), done_, done_ + step)) {
    done_ += step;
  }
  refold_tail(fd->get(), whole, static_cast<std::uint64_t>(st.st_size));
  return {done_, whole, refolded_};
}

void cache_collapser::refold_tail(int fd, std::uint64_t whole, std::uint64_t size) {
  // The last page is left out: the next append writes into it.
  const std::uint64_t end = size / page_bytes * page_bytes;
  if (tail_from_ != whole) {
    // A new tail: the store's first, or the one after the stretch that the
    // appends have just made whole (collapsed from now on).
    tail_from_ = whole;
    refolded_ = whole;
  }
  refolded_ = std::min(refolded_, end);
  // Each refold reads the whole tail from the disk twice, so the tail is
  // refolded as it grows by a quarter (and by 64 KiB at least): about a dozen
  // times, some nine times the stretch's size in reads, before it is whole.
  const std::uint64_t least = std::max<std::uint64_t>(refold_least, (refolded_ - whole) / 4);
  if (!refold_off_ && end >= refolded_ + least && !stopping_) {
    // A refusal is for good, for this file: a kernel without the means, a
    // disk that does not hold what the cache does, or a cut meanwhile.
    if (refold_cached(fd, whole, end)) {
      refolded_ = end;
    } else {
      refold_off_ = true;
    }
  }
}

void cache_collapser::run() {
  std::chrono::milliseconds wait = timing_.first_look;
  std::chrono::milliseconds refused_wait = timing_.interval;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, wait, [this] { return stopping_.load(); })) {
    lock.unlock();
    const looked r = look();
    lock.lock();
    // A refusal (no free huge page, or no support at all) is asked again less
    // and less often; a look that did all there was to do resets the wait.
    const bool refused = r.collapsed < r.whole;
    refused_wait = refused ? std::min(refused_wait * 2, timing_.longest_wait) : timing_.interval;
    wait = refused ? refused_wait : timing_.interval;
  }
}

}  // namespace tolvek::store
