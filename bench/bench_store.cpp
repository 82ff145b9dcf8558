// Throughput of the store pass that every page view makes, on made-up stores of
// ten thousand and a million records (about 1.7 MB and 166 MB), written to /tmp
// once per run. For comparison: the same records in lines that the fast path
// does not take, and the same file read (whole, or in blocks) with its lines
// counted.
//
//   build/store-rel/bench/bench_store --benchmark_filter=1000000
#include "store/sample.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace store = tolvek::store;
constexpr std::uint64_t seed = 7;

struct sample_file {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
  std::uint64_t last_id = 0;
};

std::filesystem::path sample_path(std::size_t posts, bool spaced) {
  return std::filesystem::temp_directory_path() / ("tolvek-bench-store-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(posts) + (spaced ? "-spaced" : "") + ".json");
}

// A space after each opening brace: the same records, none of them in the
// writer's form, so every line takes the general JSON path.
std::string spaced(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (const char c : text) {
    out.push_back(c);
    if (c == '{') {
      out.push_back(' ');
    }
  }
  return out;
}

// Writes the store of `posts` records the first time it is asked for.
const sample_file& sample(std::size_t posts, bool general = false) {
  static std::map<std::pair<std::size_t, bool>, sample_file> made;
  auto& file = made[{posts, general}];
  if (file.path.empty()) {
    file.path = sample_path(posts, general);
    const std::string text = general ? spaced(store::sample_store(posts, seed)) : store::sample_store(posts, seed);
    std::ofstream(file.path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
    file.bytes = std::filesystem::file_size(file.path);
    file.last_id = store::sample_post(seed, posts - 1).id;
  }
  return file;
}

void report(benchmark::State& state, const sample_file& file) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.bytes));
  state.counters["records"] = static_cast<double>(state.range(0));
}

void get_all_posts(benchmark::State& state) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto all = store::get_all_posts(file.path);
    if (!all || all->records.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the sample store did not load");
      return;
    }
    benchmark::DoNotOptimize(all->table.data());
  }
  report(state, file);
}

// The table pass over a sample in the writer's form, or over one whose lines all
// need the general JSON reading.
void table_pass(benchmark::State& state, bool general) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), general);
  for (auto _ : state) {
    auto table = store::get_posts_table(file.path);
    if (!table) {
      state.SkipWithError("the sample store did not load");
      return;
    }
    benchmark::DoNotOptimize(table->data());
  }
  report(state, file);
}

void find_post_last(benchmark::State& state) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto found = store::find_post(file.last_id, file.path);
    if (!found || !*found) {
      state.SkipWithError("the last record was not found");
      return;
    }
    benchmark::DoNotOptimize(found->value().crypt.data());
  }
  report(state, file);
}

void get_posts_table(benchmark::State& state) { table_pass(state, false); }

// The table of a store whose lines all need the general JSON reading.
void get_posts_table_general(benchmark::State& state) { table_pass(state, true); }

// The floor under every pass: one read of the whole file into a fresh buffer and
// a count of its line feeds.
void read_and_count_lines(benchmark::State& state) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = static_cast<std::size_t>(file.bytes);
    std::unique_ptr<char[]> buffer(new char[size]);
    std::size_t got = 0;
    for (ssize_t n; got < size && (n = ::read(fd, buffer.get() + got, size - got)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(std::count(buffer.get(), buffer.get() + got, '\n'));
  }
  report(state, file);
}

BENCHMARK(get_all_posts)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(get_posts_table)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(find_post_last)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
// The floor under the passes as they read: blocks of 256 KiB into one buffer,
// line feeds counted.
void read_blocks_and_count_lines(benchmark::State& state) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t block = 256 * 1024;
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<char[]> buffer(new char[block]);
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buffer.get(), block)) > 0;) {
      lines += static_cast<std::size_t>(std::count(buffer.get(), buffer.get() + n, '\n'));
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  report(state, file);
}

BENCHMARK(get_posts_table_general)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_and_count_lines)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_blocks_and_count_lines)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The writer's line for one post: a Base64 crypt text of this many bytes, which
// the escape scan skips a word at a time, and a short name with two escapes.
void append_line(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  static constexpr std::string_view base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string crypt(size, 'A');
  for (std::size_t i = 0; i < size; ++i) {
    crypt[i] = base64[(i * 7 + i / 64) % base64.size()];
  }
  const store::post_view post{"Ann \"the\" writer\n", crypt, "05/03/2024@14:07:09", 12345678901234567890ULL};
  std::string line;
  for (auto _ : state) {
    line.clear();
    store::append_line(line, post);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

BENCHMARK(append_line)->Arg(1 << 10)->Arg(512 * 1024);

// Removes the sample files when the run ends.
struct cleanup {
  ~cleanup() {
    for (const std::size_t posts : {std::size_t{10'000}, std::size_t{1'000'000}}) {
      for (const bool general : {false, true}) {
        std::error_code ignored;
        std::filesystem::remove(sample_path(posts, general), ignored);
      }
    }
  }
} const at_exit;

}  // namespace
