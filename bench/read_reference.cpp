// The memory-bandwidth reference of scripts/bench: reads a file from the page
// cache in blocks of the store pass's size into one reused buffer, which any
// pass over that file must do at least, and prints the median rate of several
// reads in bytes per second. The first read, which may fill the page cache,
// is not counted.
//
//   taskset -c 2 build/release/bench/read_reference Files/posts.json 7
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t block_size = 256 * 1024;

// Seconds for one read of the whole file, or a negative number when it fails.
double read_once(const char* path, char* buffer, std::size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  bytes = 0;
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, block_size)) > 0) {
    bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (n < 0) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: read_reference FILE [READS]\n");
    return 2;
  }
  const int reads = argc == 3 ? std::atoi(argv[2]) : 7;
  // Aligned to a page, as the page cache is: the copy runs at its best.
  const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, block_size)),
                                                           &std::free);
  std::size_t bytes = 0;
  std::vector<double> rates;
  for (int i = 0; i <= std::max(reads, 1); ++i) {
    const double seconds = read_once(argv[1], buffer.get(), bytes);
    if (seconds < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (i > 0 && seconds > 0) {
      rates.push_back(static_cast<double>(bytes) / seconds);
    }
  }
  if (rates.empty()) {
    std::fprintf(stderr, "read_reference: %s is empty\n", argv[1]);
    return 1;
  }
  std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end());
  std::printf("%.0f\n", rates[rates.size() / 2]);
  return 0;
}
