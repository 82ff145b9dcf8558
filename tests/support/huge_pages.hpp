// How much of a file's page cache the kernel holds in huge pages, read back
// independently of the code that asked for them: the file mapped afresh at an
// address where huge pages can map, each stretch read once, and how much of the
// mapping the kernel then maps with huge pages (FilePmdMapped in
// /proc/self/smaps), which it does only for stretches cached in huge pages.
// Header only.
//
//   EXPECT_EQ(harness::huge_stretches(file, 2, store::huge_page_size()), 2u);
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace tolvek::harness
