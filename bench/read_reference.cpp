// The memory-bandwidth reference of scripts/bench: reads a file from the page
// cache in blocks of the store pass's size into one reused buffer, which any
// pass over that file must do at least, and prints the median rate of several
// reads in bytes per second. The first read, which may fill the page cache,
// is not counted.
//
//   taskset -c 2 build/release/bench/read_reference Files/posts.json 7
//
// The same with another way of getting the bytes, to compare ways of reading a
// store on both kinds of store (one written whole, one grown by appends):
//
//   read_reference FILE READS --how mmap-populate-copy --block 1048576 --spread
//
//   --how read            read() into the buffer (the default)
//         fadvise-seq     posix_fadvise(SEQUENTIAL) after open, then read()
//         fadvise-willneed posix_fadvise(WILLNEED) after open, then read()
//         readahead       readahead() of the whole file after open, then read()
//         preadv2-nowait  preadv2(RWF_NOWAIT), falling back to read() on EAGAIN
//         preadv2-hipri   preadv2(RWF_HIPRI)
//         mmap-copy       the file mapped, each block copied into the buffer
//         mmap-populate-copy      the same with MAP_POPULATE
//         mmap-seq-copy           the same with madvise(SEQUENTIAL)
//         mmap-willneed-copy      the same with madvise(WILLNEED)
//         mmap-populate-read-copy the same with madvise(POPULATE_READ)
//         mmap-hugepage-copy      the same with madvise(HUGEPAGE)
//         mmap            the file mapped and its bytes loaded where they lie,
//         mmap-populate   with no copy: what a pass that reads in place costs
//   --block BYTES   the size of each read or copy (default 262144)
//   --touch         after each block lands in the buffer, load its bytes, as a
//                   pass's scan does: the fair match for the in-place mmap ways
//   --first dontneed  before the reads, drop the file's clean pages from the
//                   page cache once (they come back by readahead, in large folios)
//   --first collapse  before the reads, ask the kernel once to rebuild the
//                   cached file in 2 MiB pages (madvise COLLAPSE)
//   --spread        print the median, the lowest and the highest rate
//   --cpu-time      time each read by the CPU time of this thread, not the
//                   clock: on a shared machine, time spent waiting while another
//                   program ran on the CPU is left out (what the read costs the
//                   CPU is not: the kernel's work is counted)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {

enum class how {
  read,
  fadvise_seq,
  fadvise_willneed,
  readahead,
  preadv2_nowait,
  preadv2_hipri,
  mmap_copy,
  mmap_populate_copy,
  mmap_seq_copy,
  mmap_willneed_copy,
  mmap_populate_read_copy,
  mmap_hugepage_copy,
  mmap,
  mmap_populate,
};

struct named {
  std::string_view name;
  how way;
};
constexpr named ways[] = {
    {"read", how::read},
    {"fadvise-seq", how::fadvise_seq},
    {"fadvise-willneed", how::fadvise_willneed},
    {"readahead", how::readahead},
    {"preadv2-nowait", how::preadv2_nowait},
    {"preadv2-hipri", how::preadv2_hipri},
    {"mmap-copy", how::mmap_copy},
    {"mmap-populate-copy", how::mmap_populate_copy},
    {"mmap-seq-copy", how::mmap_seq_copy},
    {"mmap-willneed-copy", how::mmap_willneed_copy},
    {"mmap-populate-read-copy", how::mmap_populate_read_copy},
    {"mmap-hugepage-copy", how::mmap_hugepage_copy},
    {"mmap", how::mmap},
    {"mmap-populate", how::mmap_populate},
};

struct options {
  how way = how::read;
  std::size_t block = 256 * 1024;
  bool touch = false;
};

bool is_mapped(how w) { return w >= how::mmap_copy; }

// Loads every byte of [p, p + n) (eight at a time), as a scan must.
std::uint64_t load_all(const char* p, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    sum ^= word;
  }
  for (; i < n; ++i) {
    sum ^= static_cast<unsigned char>(p[i]);
  }
  return sum;
}

// Where the loads go, so that they are not left out.
volatile std::uint64_t sink = 0;

// Reads through read() or preadv2() in blocks into `buffer`.
bool read_calls(int fd, const options& o, char* buffer, std::size_t& bytes) {
  bytes = 0;
  for (;;) {
    ssize_t n = 0;
    if (o.way == how::preadv2_nowait || o.way == how::preadv2_hipri) {
      struct iovec v {buffer, o.block};
      n = ::preadv2(fd, &v, 1, static_cast<off_t>(bytes), o.way == how::preadv2_nowait ? RWF_NOWAIT : RWF_HIPRI);
      if (n < 0 && errno == EAGAIN) {
        n = ::pread(fd, buffer, o.block, static_cast<off_t>(bytes));
      }
    } else {
      n = ::read(fd, buffer, o.block);
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (o.touch) {
      sink = sink ^ load_all(buffer, static_cast<std::size_t>(n));
    }
    bytes += static_cast<std::size_t>(n);
  }
}

// Maps the file and copies it block by block into `buffer`, or loads it where
// it lies.
bool read_mapped(int fd, std::size_t size, const options& o, char* buffer) {
  if (size == 0) {
    return true;
  }
  const int flags = MAP_SHARED | (o.way == how::mmap_populate_copy || o.way == how::mmap_populate ? MAP_POPULATE : 0);
  void* map = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
  if (map == MAP_FAILED) {
    return false;
  }
  int advice = -1;
  switch (o.way) {
    case how::mmap_seq_copy: advice = MADV_SEQUENTIAL; break;
    case how::mmap_willneed_copy: advice = MADV_WILLNEED; break;
    case how::mmap_populate_read_copy: advice = MADV_POPULATE_READ; break;
    case how::mmap_hugepage_copy: advice = MADV_HUGEPAGE; break;
    default: break;
  }
  if (advice >= 0 && ::madvise(map, size, advice) != 0) {
    ::munmap(map, size);
    return false;
  }
  const char* bytes = static_cast<const char*>(map);
  const bool in_place = o.way == how::mmap || o.way == how::mmap_populate;
  for (std::size_t at = 0; at < size; at += o.block) {
    const std::size_t n = std::min(o.block, size - at);
    if (in_place) {
      sink = sink ^ load_all(bytes + at, n);
    } else {
      std::memcpy(buffer, bytes + at, n);
      if (o.touch) {
        sink = sink ^ load_all(buffer, n);
      }
    }
  }
  ::munmap(map, size);
  return true;
}

bool cpu_time = false;

double now_seconds() {
  if (cpu_time) {
    struct timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds for one read of the whole file, or a negative number when it fails.
double read_once(const char* path, const options& o, char* buffer, std::size_t& bytes) {
  const double start = now_seconds();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  bool ok = true;
  if (is_mapped(o.way)) {
    struct stat st {};
    ok = ::fstat(fd, &st) == 0;
    bytes = static_cast<std::size_t>(st.st_size);
    ok = ok && read_mapped(fd, bytes, o, buffer);
  } else {
    if (o.way == how::fadvise_seq || o.way == how::fadvise_willneed) {
      ok = ::posix_fadvise(fd, 0, 0, o.way == how::fadvise_seq ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_WILLNEED) == 0;
    } else if (o.way == how::readahead) {
      struct stat st {};
      ok = ::fstat(fd, &st) == 0 && ::readahead(fd, 0, static_cast<std::size_t>(st.st_size)) == 0;
    }
    ok = ok && read_calls(fd, o, buffer, bytes);
  }
  ::close(fd);
  if (!ok) {
    return -1;
  }
  return now_seconds() - start;
}

// The once-only preparations of --first; true when the kernel did it.
bool prepare(const char* path, std::string_view first) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  bool ok = false;
  const auto start = std::chrono::steady_clock::now();
  if (first == "dontneed") {
    ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  } else if (first == "collapse" && size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      ok = ::madvise(map, size, MADV_COLLAPSE) == 0;
      if (!ok) {
        std::fprintf(stderr, "read_reference: madvise(COLLAPSE): %s\n", std::strerror(errno));
      }
      ::munmap(map, size);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "read_reference: --first %.*s took %.1f ms\n", static_cast<int>(first.size()), first.data(), ms);
  ::close(fd);
  return ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: read_reference FILE [READS] [--how WAY] [--block BYTES] [--touch] "
               "[--first dontneed|collapse] [--spread] [--cpu-time]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  int reads = 7;
  int arg = 2;
  if (arg < argc && argv[arg][0] != '-') {
    reads = std::atoi(argv[arg++]);
  }
  options o;
  bool spread = false;
  std::string_view first;
  for (; arg < argc; ++arg) {
    const std::string_view flag = argv[arg];
    const bool has_value = arg + 1 < argc;
    if (flag == "--how" && has_value) {
      const std::string_view name = argv[++arg];
      const auto* w = std::find_if(std::begin(ways), std::end(ways), [&](const named& n) { return n.name == name; });
      if (w == std::end(ways)) {
        return usage();
      }
      o.way = w->way;
    } else if (flag == "--block" && has_value) {
      o.block = static_cast<std::size_t>(std::strtoull(argv[++arg], nullptr, 10));
      if (o.block == 0) {
        return usage();
      }
    } else if (flag == "--first" && has_value) {
      first = argv[++arg];
      if (first != "dontneed" && first != "collapse") {
        return usage();
      }
    } else if (flag == "--touch") {
      o.touch = true;
    } else if (flag == "--spread") {
      spread = true;
    } else if (flag == "--cpu-time") {
      cpu_time = true;
    } else {
      return usage();
    }
  }
  if (!first.empty() && !prepare(argv[1], first)) {
    std::fprintf(stderr, "read_reference: --first %.*s failed\n", static_cast<int>(first.size()), first.data());
  }
  // Aligned to a page, as the page cache is: the copy runs at its best.
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, (o.block + 4095) / 4096 * 4096)), &std::free);
  std::size_t bytes = 0;
  std::vector<double> rates;
  for (int i = 0; i <= std::max(reads, 1); ++i) {
    const double seconds = read_once(argv[1], o, buffer.get(), bytes);
    if (seconds < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (i > 0 && seconds > 0) {
      rates.push_back(static_cast<double>(bytes) / seconds);
    }
  }
  if (rates.empty() || bytes == 0) {
    std::fprintf(stderr, "read_reference: %s is empty\n", argv[1]);
    return 1;
  }
  std::sort(rates.begin(), rates.end());
  if (spread) {
    std::printf("%.0f %.0f %.0f\n", rates[rates.size() / 2], rates.front(), rates.back());
  } else {
    std::printf("%.0f\n", rates[rates.size() / 2]);
  }
  return 0;
}
