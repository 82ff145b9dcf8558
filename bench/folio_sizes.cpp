// How the page cache holds a file: the sizes of the folios (runs of pages the
// kernel keeps and looks up as one) behind its pages, read from
// /proc/self/pagemap and /proc/kpageflags (root only). A file written in large
// writes is mostly held in large folios; one grown by small appends, as the
// store is, in single 4 KiB pages, and reading it costs the kernel a lookup,
// a reference and a copy call for every page.
//
//   folio_sizes Files/posts.json
//
// Prints one line per folio size: the size in KiB, how many folios of it, and
// the share of the file's pages they hold. The file is mapped and read first,
// so pages that were not cached are brought in (by readahead, in its sizes).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr std::uint64_t present = 1ULL << 63;
constexpr std::uint64_t pfn_mask = (1ULL << 55) - 1;
constexpr std::uint64_t compound_head = 1ULL << 15;
constexpr std::uint64_t compound_tail = 1ULL << 16;

bool read_at(int fd, std::uint64_t& value, off_t at) {
  return ::pread(fd, &value, sizeof value, at) == static_cast<ssize_t>(sizeof value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: folio_sizes FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (static_cast<std::size_t>(st.st_size) + page - 1) / page;
  void* map = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const auto* bytes = static_cast<const volatile char*>(map);
  for (std::size_t i = 0; i < pages; ++i) {
    static_cast<void>(bytes[i * page]);
  }
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int kpageflags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0 || kpageflags < 0) {
    std::perror("/proc/self/pagemap or /proc/kpageflags");
    return 1;
  }
  const auto first = reinterpret_cast<std::uintptr_t>(map) / page;
  std::vector<std::uint64_t> pfn(pages), flags(pages);
  for (std::size_t i = 0; i < pages; ++i) {
    std::uint64_t entry = 0;
    if (!read_at(pagemap, entry, static_cast<off_t>((first + i) * 8)) || !(entry & present) || !(entry & pfn_mask)) {
      std::fprintf(stderr, "folio_sizes: no frame for page %zu (not root?)\n", i);
      return 1;
    }
    pfn[i] = entry & pfn_mask;
    if (!read_at(kpageflags, flags[i], static_cast<off_t>(pfn[i] * 8))) {
      std::perror("/proc/kpageflags");
      return 1;
    }
  }
  // A folio: its head page, then the tail pages that follow it in the file and
  // in memory alike; a page that is neither is a folio of its own.
  std::map<std::size_t, std::size_t> folios;  // pages in the folio -> folios
  for (std::size_t i = 0; i < pages;) {
    std::size_t n = 1;
    if (flags[i] & compound_head) {
      while (i + n < pages && (flags[i + n] & compound_tail) && pfn[i + n] == pfn[i] + n) {
        ++n;
      }
    }
    ++folios[n];
    i += n;
  }
  std::printf("%s: %zu pages\n", argv[1], pages);
  std::printf("folio KiB\tfolios\tshare of pages\n");
  for (const auto& [n, count] : folios) {
    std::printf("%zu\t%zu\t%.3f\n", n * page / 1024, count, static_cast<double>(n * count) / static_cast<double>(pages));
  }
  ::munmap(map, pages * page);
  return 0;
}
