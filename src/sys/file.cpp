#include "sys/file.hpp"

#include "sys/calls.hpp"
#include "sys/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::sys {

std::expected<std::string, int> read_file(const std::filesystem::path& file, read_options options) {
  // O_NONBLOCK keeps a FIFO in the file's place from stalling the caller in open;
  // it changes nothing for a regular file.
  auto fd = open_file(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  const auto expected = static_cast<std::size_t>(st.st_size);
  std::string text;
  text.reserve(expected + options.spare);
  text.resize(expected);
  std::size_t got = 0;
  while (got < expected) {
    const auto n = read_some(fd->get(), text.data() + got, expected - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  return text;
}

}  // namespace tolvek::sys
