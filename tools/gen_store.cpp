// Writes a made-up store file for benchmarks and trials of the reader:
//
//   gen_store --posts 1000000 --seed 7 --out /tmp/posts.json
//   gen_store --posts 1000000 --seed 7 --out /tmp/posts.json --write lines
//
// The same seed gives the same file, byte for byte. An existing file is replaced.
// `--write whole` (the default) writes the file in one go, as a copy of a store
// is written. `--write lines` grows it as the service grows its store: each line
// with one write() to the file opened in append mode, opened and closed again
// for every line. The bytes are the same; the page cache that holds them is not
// (a file grown by small appends is cached in small pieces, which read slower).
#include "store_sample/made_up_posts.hpp"
#include "sys/calls.hpp"
#include "sys/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The whole text must be one decimal number: from_chars takes no sign or space here, "12x" stops
// short of the end, and empty or overflowing text sets an error code.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

int usage() {
  std::cerr << "usage: gen_store --posts N --seed S --out FILE [--write whole|lines]\n";
  return 2;
}

bool write_whole(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return static_cast<bool>(file);
}

// One open, one write and one close per line, in append mode, as each
// submission appends its line.
bool write_lines(const std::string& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    auto fd = tolvek::sys::open_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (!fd) {
      errno = fd.error();
      return false;
    }
    if (auto put = tolvek::sys::write_all(fd->get(), line); !put) {
      errno = put.error();
      return false;
    }
    if (fd->close() != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> posts;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> out;
  bool by_lines = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--posts") {
      posts = number(value);
      if (!posts) {
        return usage();
      }
    } else if (flag == "--seed") {
      seed = number(value);
      if (!seed) {
        return usage();
      }
    } else if (flag == "--out") {
      out = std::string(value);
    } else if (flag == "--write" && (value == "whole" || value == "lines")) {
      by_lines = value == "lines";
    } else {
      return usage();
    }
  }
  if (argc % 2 != 1 || !posts || !seed || !out) {
    return usage();
  }
  const std::string text = tolvek::store::sample_store(static_cast<std::size_t>(*posts), *seed);
  errno = 0;
  if (!(by_lines ? write_lines(*out, text) : write_whole(*out, text))) {
    std::cerr << "gen_store: cannot write " << *out << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << *out << ": " << *posts << " posts, " << text.size() << " bytes"
            << (by_lines ? ", one append per line" : "") << "\n";
  return 0;
}
