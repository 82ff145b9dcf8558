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
#include "support/huge_pages.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: folio_sizes FILE\n");
    return 2;
  }
  const auto folios = tolvek::harness::folio_pages(argv[1]);
  if (!folios) {
    std::fprintf(stderr, "folio_sizes: cannot read the page flags of %s (no such file, empty, or not root)\n", argv[1]);
    return 1;
  }
  std::size_t pages = 0;
  for (const auto& [n, count] : *folios) pages += n * count;
  const auto page_kib = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  std::printf("%s: %zu pages\n", argv[1], pages);
  std::printf("folio KiB\tfolios\tshare of pages\n");
  for (const auto& [n, count] : *folios) {
    std::printf("%zu\t%zu\t%.3f\n", n * page_kib, count, static_cast<double>(n * count) / static_cast<double>(pages));
  }
  return 0;
}
