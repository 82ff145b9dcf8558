// Whole files as tests read them back (stores, templates, a process's output),
// with plain stdio apart from the service's own readers, and the modification
// times tests set on them. Header only: any test can use it.
//
//   EXPECT_EQ(harness::file_text(dir / "posts.json").value_or(""), expected);
//   ASSERT_TRUE(harness::date_change(dir / "posts.json", -10));  // ten seconds old
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvek::harness {

/// Every byte of the file at `path`, read to its end; empty when it cannot be
/// opened. A directory opens and reads as no bytes.
[[nodiscard]] inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

/// Sets the access and modification times of `path` to `seconds` from now
/// (negative: in the past); false when the system refused.
[[nodiscard]] inline bool date_change(const std::filesystem::path& path, std::int64_t seconds) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += static_cast<time_t>(seconds);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace tolvek::harness
