// Whole files as tests read them back: stores, templates, a process's output.
// Plain stdio, apart from the service's own readers. Header only: any test can
// use it.
//
//   EXPECT_EQ(harness::file_text(dir / "posts.json").value_or(""), expected);
#pragma once

#include <cstdio>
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

}  // namespace tolvek::harness
