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
#include <fstream>
#include <string>
#include <utility>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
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

bool collapse_cached(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return true;
  // A writer of the file is held for as long as the kernel may collapse it.
  // Kernels that cache a file in huge pages only while nobody has it open for
  // writing drop its whole page cache, dirty pages with the posts not yet
  // written back among them, when a writer opens it later, as every append
  // does: with a writer held they refuse instead. Kernels whose file systems
  // cache large pages for writing as well collapse all the same.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  auto writer = sys::open_file(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (!writer) return false;
  const auto length = static_cast<std::size_t>(to - from);
  const auto step = static_cast<std::size_t>(huge_page_size());
  // A huge page maps only at an address that is a multiple of its size, as the
  // file offset is: the file goes at such an address within a reservation.
  void* room = ::mmap(nullptr, length + step, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(room);
  void* at = reinterpret_cast<void*>((start + step - 1) / step * step);
  bool done = false;
  if (::mmap(at, length, PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(from)) != MAP_FAILED) {
    done = sys::retrying([&] { return ::madvise(at, length, MADV_COLLAPSE); }) == 0;
  }
  const int error = errno;
  ::munmap(room, length + step);
  errno = error;
  return done;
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

std::uint64_t cache_collapser::collapse_new() { return look().done; }

cache_collapser::look_result cache_collapser::look() {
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
  return {done_, whole};
}

void cache_collapser::run() {
  std::chrono::milliseconds wait = timing_.first_look;
  std::chrono::milliseconds refused_wait = timing_.interval;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, wait, [this] { return stopping_.load(); })) {
    lock.unlock();
    const look_result r = look();
    lock.lock();
    // A refusal (no free huge page, or no support at all) is asked again less
    // and less often; a look that did all there was to do resets the wait.
    const bool refused = r.done < r.whole;
    refused_wait = refused ? std::min(refused_wait * 2, timing_.longest_wait) : timing_.interval;
    wait = refused ? refused_wait : timing_.interval;
  }
}

}  // namespace tolvek::store
