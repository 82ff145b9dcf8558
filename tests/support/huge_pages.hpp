// How much of a file's page cache the kernel holds in huge pages, read back
// independently of the code that asked for them: the file mapped afresh at an
// address where huge pages can map, each stretch read once, and how much of the
// mapping the kernel then maps with huge pages (FilePmdMapped in
// /proc/self/smaps), which it does only for stretches cached in huge pages.
// And the sizes of the folios that hold a file's cached pages, read from
// /proc/self/pagemap and /proc/kpageflags (root only). Header only.
//
//   EXPECT_EQ(harness::huge_stretches(file, 2, store::huge_page_size()), 2u);
//   auto folios = harness::folio_pages(file);   // pages in a folio -> folios of that size
//   EXPECT_LT(harness::small_page_share(file, bytes).value_or(1), 0.1);
//   if (harness::caches_large_folios(dir / "probe") != true) GTEST_SKIP();
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::harness {

/// How many of the first `stretches` stretches of `step` bytes of `file` a
/// fresh mapping of it gets as huge pages once each is read.
[[nodiscard]] inline std::uint64_t huge_stretches(const std::filesystem::path& file, std::uint64_t stretches,
                                                  std::uint64_t step) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t length = stretches * step;
  void* room = ::mmap(nullptr, length + step, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) {
    ::close(fd);
    return 0;
  }
  const auto start = (reinterpret_cast<std::uintptr_t>(room) + step - 1) / step * step;
  void* mapped = ::mmap(reinterpret_cast<void*>(start), length, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  ::close(fd);
  std::uint64_t kib = 0;
  if (mapped != MAP_FAILED) {
    const auto* at = static_cast<volatile const char*>(mapped);
    for (std::uint64_t i = 0; i < stretches; ++i) (void)at[i * step];
    // The smaps entry of the mapping: its first line starts with its address.
    char head[32];
    std::snprintf(head, sizeof head, "%lx-", static_cast<unsigned long>(start));
    std::ifstream smaps("/proc/self/smaps");
    bool in_entry = false;
    for (std::string line; std::getline(smaps, line);) {
      if (line.starts_with(head)) {
        in_entry = true;
      } else if (in_entry && line.starts_with("FilePmdMapped:")) {
        kib = std::stoull(line.substr(line.find_first_of("0123456789")));
        break;
      }
    }
  }
  ::munmap(room, length + step);
  return kib * 1024 / step;
}

/// How the page cache holds `pages` pages of `file` from page `first` on (all
/// the rest when 0), each read first: for each folio size in pages, how many
/// folios of it (a folio that begins before `first` counts from there).
/// Nothing where the page flags cannot be read (not root).
[[nodiscard]] inline std::optional<std::map<std::size_t, std::size_t>> folio_pages(const std::filesystem::path& file,
                                                                                   std::size_t pages = 0,
                                                                                   std::size_t first = 0) {
  constexpr std::uint64_t present = 1ULL << 63;
  constexpr std::uint64_t pfn_mask = (1ULL << 55) - 1;
  constexpr std::uint64_t compound_head = 1ULL << 15;
  constexpr std::uint64_t compound_tail = 1ULL << 16;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size == 0) return std::nullopt;
  const std::size_t total = (size + page - 1) / page;
  if (first >= total) return std::nullopt;
  if (pages == 0 || pages > total - first) pages = total - first;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  void* map = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first * page));
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  const auto* bytes = static_cast<const volatile char*>(map);
  for (std::size_t i = 0; i < pages; ++i) static_cast<void>(bytes[i * page]);
  const auto read_at = [](int from, std::uint64_t& value, std::uint64_t at) {
    return from >= 0 && ::pread(from, &value, sizeof value, static_cast<off_t>(at)) == sizeof value;
  };
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int kpageflags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  const auto first_frame = reinterpret_cast<std::uintptr_t>(map) / page;
  std::vector<std::uint64_t> pfn(pages), flags(pages);
  bool read = true;
  for (std::size_t i = 0; i < pages && read; ++i) {
    std::uint64_t entry = 0;
    read = read_at(pagemap, entry, (first_frame + i) * 8) && (entry & present) && (entry & pfn_mask) &&
           read_at(kpageflags, flags[i], (entry & pfn_mask) * 8);
    pfn[i] = entry & pfn_mask;
  }
  if (pagemap >= 0) ::close(pagemap);
  if (kpageflags >= 0) ::close(kpageflags);
  ::munmap(map, pages * page);
  if (!read) return std::nullopt;
  // A folio: its head page, then the tail pages that follow it in the file and
  // in memory alike; a page that is neither is a folio of its own.
  std::map<std::size_t, std::size_t> folios;
  for (std::size_t i = 0; i < pages;) {
    std::size_t n = 1;
    if (flags[i] & compound_head) {
      while (i + n < pages && (flags[i + n] & compound_tail) && pfn[i + n] == pfn[i] + n) ++n;
    }
    ++folios[n];
    i += n;
  }
  return folios;
}

/// The share of `bytes` of `file` from `from` on (a multiple of the page size)
/// that the page cache holds in single pages rather than larger folios;
/// nothing where the page flags cannot be read.
[[nodiscard]] inline std::optional<double> small_page_share(const std::filesystem::path& file, std::uint64_t bytes,
                                                            std::uint64_t from = 0) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (bytes < page) return std::nullopt;
  const auto folios = folio_pages(file, bytes / page, from / page);
  if (!folios || folios->empty()) return std::nullopt;
  std::size_t pages = 0;
  for (const auto& [n, count] : *folios) pages += n * count;
  const std::size_t single = folios->contains(1) ? folios->at(1) : 0;
  return static_cast<double>(single) / static_cast<double>(pages);
}

/// Whether the page cache holds a file written at once, `probe` (written here,
/// 256 KiB), mostly in large folios, as it does where the kernel and the file
/// system cache large folios at all; nothing where the page flags cannot be
/// read (not root).
[[nodiscard]] inline std::optional<bool> caches_large_folios(const std::filesystem::path& probe) {
  constexpr std::size_t bytes = 256 * 1024;
  const std::string text(bytes, 'x');
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return std::nullopt;
  const auto share = small_page_share(probe, bytes);
  if (!share) return std::nullopt;
  return *share <= 0.5;
}

}  // namespace tolvek::harness
