// Reading a whole regular file with plain blocking calls, its failure as a value.
//
//   auto text = sys::read_file(dir / "header.html", {.spare = 4096});
//   if (!text) report(sys::os_error_text(text.error()));
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvek::sys {

struct read_options {
  /// Room reserved beyond the file's bytes, so that a caller can go on writing
  /// after them without the string growing again.
  std::size_t spare = 0;
};

/// The bytes of the regular file at `file`, up to the size it had when opened
/// (a file rewritten meanwhile gives what the reads returned). Fails with the
/// errno value: that of open, fstat or read, EISDIR for a directory and EINVAL
/// for anything else that is no regular file. A FIFO fails at once: the file
/// is opened without waiting for a writer.
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& file, read_options options = {});

}  // namespace tolvek::sys
