// Writes a made-up store file for benchmarks and trials of the reader:
//
//   gen_store --posts 1000000 --seed 7 --out /tmp/posts.json
//
// The same seed gives the same file, byte for byte. An existing file is replaced.
#include "store/sample.hpp"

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
  std::cerr << "usage: gen_store --posts N --seed S --out FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> posts;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> out;
  // Walks flag and value in pairs; a flag given twice keeps its last value.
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
    } else {
      return usage();
    }
  }
  // The program name plus whole pairs makes argc odd. A lone "--posts" gives argc 2, which the
  // loop skips and this test refuses.
  if (argc % 2 != 1 || !posts || !seed || !out) {
    return usage();
  }
  const std::string text = tolvek::store::sample_store(static_cast<std::size_t>(*posts), *seed);
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing first flushes the buffer, so the test below also catches a write that fails only at
  // the end, such as on a full disk.
  file.close();
  if (!file) {
    std::cerr << "gen_store: cannot write " << *out << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << *out << ": " << *posts << " posts, " << text.size() << " bytes\n";
  return 0;
}
