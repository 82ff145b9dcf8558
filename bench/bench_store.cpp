// Throughput of the store pass that every page view makes, on made-up stores:
// the bench's small posts (about 166 bytes a line; ten thousand and a million
// of them, about 1.7 MB and 166 MB) and posts of 1 KiB of text (about 1.45 KB a
// line; ten and a hundred thousand, about 14.5 MB and 145 MB), written to /tmp
// once per run. Each store comes in two kinds: written whole, as a copy of a
// store is, and grown by appends, one write() a line in append mode as the
// service grows its store (the benchmarks whose names end in `_appended`). The
// bytes are the same; the page cache holds the first in large folios and the
// second in single 4 KiB pages, which the kernel copies out slower. For comparison: the same records in lines that the fast path
// does not take, and the same file read (whole, or in blocks) with its lines
// counted.
//
// The reference for every pass is `read_reference`: the file read from the page
// cache in blocks of the pass's size into one reused buffer, which any pass must
// do at least. Each pass also reads its file that way in every iteration, timed
// apart from the pass, and reports `of_reference`, the pass's rate as a fraction
// of the reference's in the same iterations, so that a load on the machine that
// comes and goes weighs on both alike.
//
//   build/release/bench/bench_store --benchmark_filter=kib
#include "store/detail/collectors.hpp"
#include "store/detail/scan.hpp"
#include "store/detail/store_pass.hpp"
#include "store/detail/whole_reads.hpp"
#include "store/paged_table.hpp"
#include "store/store.hpp"
#include "store_sample/made_up_posts.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace store = tolvek::store;
constexpr std::uint64_t seed = 7;
// The block size of the store pass.
constexpr std::size_t block_size = 256 * 1024;

enum class form {
  small,   ///< the sample store's own records
  spaced,  ///< the same records, none of them in the writer's form
  kib,     ///< records whose crypt text is what 1 KiB of text encrypts to
};

enum class growth {
  whole,     ///< written in one go, as a copied store is
  appended,  ///< a line per write() in append mode, as the service writes
};

struct sample_file {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
  std::uint64_t last_id = 0;
};

std::filesystem::path sample_path(std::size_t posts, form f, growth g) {
  static constexpr const char* suffix[] = {"", "-spaced", "-kib"};
  return std::filesystem::temp_directory_path() /
         ("tolvek-bench-store-" + std::to_string(::getpid()) + "-" + std::to_string(posts) +
          suffix[static_cast<int>(f)] + (g == growth::appended ? "-appended" : "") + ".json");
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

// The sample records with the crypt text of a 1 KiB post: Base64 of 1040 bytes
// (1024 and a block of padding), 1388 characters.
store::EncryptedPost kib_post(std::size_t index) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  store::EncryptedPost post = store::sample_post(seed, index);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + index;
  post.crypt.clear();
  for (int i = 0; i < 1387; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    post.crypt.push_back(alphabet[(state >> 58) & 63]);
  }
  post.crypt.push_back('=');
  return post;
}

std::string sample_text(std::size_t posts, form f) {
  if (f == form::kib) {
    std::string text;
    text.reserve(posts * 1460);
    for (std::size_t i = 0; i < posts; ++i) {
      store::append_line(text, kib_post(i));
    }
    return text;
  }
  const std::string text = store::sample_store(posts, seed);
  return f == form::spaced ? spaced(text) : text;
}

// Grows `path` from nothing by `text`'s lines, each with one write() to the
// file opened in append mode and closed again, as the service appends a post.
void append_lines(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::remove(path);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (ssize_t n = 0; fd >= 0 && !line.empty(); line.remove_prefix(static_cast<std::size_t>(n))) {
      n = ::write(fd, line.data(), line.size());
      if (n <= 0) {
        break;  // the file's size, checked by every pass, tells
      }
    }
    ::close(fd);
  }
}

// Writes the store of `posts` records the first time it is asked for.
const sample_file& sample(std::size_t posts, form f = form::small, growth g = growth::whole) {
  static std::map<std::tuple<std::size_t, form, growth>, sample_file> made;
  auto& file = made[{posts, f, g}];
  if (file.path.empty()) {
    file.path = sample_path(posts, f, g);
    const std::string text = sample_text(posts, f);
    if (g == growth::appended) {
      append_lines(file.path, text);
    } else {
      std::ofstream(file.path, std::ios::binary | std::ios::trunc)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    file.bytes = std::filesystem::file_size(file.path);
    file.last_id = f == form::kib ? kib_post(posts - 1).id : store::sample_post(seed, posts - 1).id;
  }
  return file;
}

// The buffer of the reference read, aligned to a page as the page cache is, so
// that the copy runs at its best (see the store's block reader on alignment).
struct reference_buffer {
  reference_buffer() : bytes(static_cast<char*>(std::aligned_alloc(4096, block_size))) {}
  ~reference_buffer() { std::free(bytes); }
  reference_buffer(const reference_buffer&) = delete;
  reference_buffer& operator=(const reference_buffer&) = delete;
  char* get() const { return bytes; }
  char* bytes;
};

// The reference read: the whole file in blocks into `buffer`, nothing else.
std::size_t read_file(const sample_file& file, char* buffer) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(fd, buffer, block_size)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void report(benchmark::State& state, const sample_file& file) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.bytes));
  state.counters["records"] = static_cast<double>(state.range(0));
}

// Times `pass` over `file` (which returns false when the pass failed) and, in
// each iteration after it, the reference read of the same file.
template <class Pass>
void measure_pass(benchmark::State& state, const sample_file& file, Pass pass) {
  using clock = std::chrono::steady_clock;
  const reference_buffer buffer;
  clock::duration pass_time{};
  clock::duration reference_time{};
  for (auto _ : state) {
    const auto start = clock::now();
    if (!pass()) {
      state.SkipWithError("the pass over the sample store failed");
      return;
    }
    const auto passed = clock::now();
    if (read_file(file, buffer.get()) != file.bytes) {
      state.SkipWithError("the sample store did not read whole");
      return;
    }
    const auto read = clock::now();
    state.SetIterationTime(std::chrono::duration<double>(passed - start).count());
    pass_time += passed - start;
    reference_time += read - passed;
  }
  report(state, file);
  state.counters["of_reference"] =
      std::chrono::duration<double>(reference_time).count() / std::chrono::duration<double>(pass_time).count();
}

void all_posts_pass(benchmark::State& state, growth g) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), form::small, g);
  measure_pass(state, file, [&] {
    auto all = store::get_all_posts(file.path);
    if (!all || all->records.size() != static_cast<std::size_t>(state.range(0))) {
      return false;
    }
    benchmark::DoNotOptimize(all->table.data());
    return true;
  });
}

void get_all_posts(benchmark::State& state) { all_posts_pass(state, growth::whole); }
void get_all_posts_appended(benchmark::State& state) { all_posts_pass(state, growth::appended); }

// The table pass (GET /) over a sample.
void table_pass(benchmark::State& state, form f, growth g = growth::whole) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), f, g);
  measure_pass(state, file, [&] {
    auto table = store::get_posts_table(file.path);
    if (!table) {
      return false;
    }
    benchmark::DoNotOptimize(table->data());
    return true;
  });
}

// The find pass (a view) for the last record, which still reads every line.
void find_pass(benchmark::State& state, form f, growth g = growth::whole) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), f, g);
  measure_pass(state, file, [&] {
    auto found = store::find_post(file.last_id, file.path);
    if (!found || !*found) {
      return false;
    }
    benchmark::DoNotOptimize(found->value().crypt.data());
    return true;
  });
}

// GET / over a sample: the first pass keeps the index page's table in memory
// up to the handler's 2 MiB and counts every further row; with `whole`, the
// rest of the page is then made a piece at a time from the store, as while the
// page is sent.
void index_pass(benchmark::State& state, bool whole, growth g = growth::whole) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), form::small, g);
  measure_pass(state, file, [&] {
    auto page = store::page_posts_table(std::string(), "\n</body>\n</html>", std::size_t{2} << 20, file.path);
    if (!page) {
      return false;
    }
    std::size_t made = page->page.size();
    while (whole && page->rest) {
      auto piece = page->rest->next();
      if (!piece) {
        return false;
      }
      if (piece->empty()) {
        break;
      }
      made += piece->size();
    }
    benchmark::DoNotOptimize(page->page.data());
    benchmark::DoNotOptimize(made);
    return true;
  });
}
void index_page(benchmark::State& state) { index_pass(state, false); }
void index_page_whole(benchmark::State& state) { index_pass(state, true); }
void index_page_appended(benchmark::State& state) { index_pass(state, false, growth::appended); }
void index_page_whole_appended(benchmark::State& state) { index_pass(state, true, growth::appended); }

void get_posts_table(benchmark::State& state) { table_pass(state, form::small); }
void get_posts_table_kib(benchmark::State& state) { table_pass(state, form::kib); }
// The table of a store whose lines all need the general JSON reading.
void get_posts_table_general(benchmark::State& state) { table_pass(state, form::spaced); }
void get_posts_table_general_appended(benchmark::State& state) { table_pass(state, form::spaced, growth::appended); }
void find_post_last(benchmark::State& state) { find_pass(state, form::small); }
void find_post_last_kib(benchmark::State& state) { find_pass(state, form::kib); }
void get_posts_table_appended(benchmark::State& state) { table_pass(state, form::small, growth::appended); }
void get_posts_table_kib_appended(benchmark::State& state) { table_pass(state, form::kib, growth::appended); }
void find_post_last_appended(benchmark::State& state) { find_pass(state, form::small, growth::appended); }
void find_post_last_kib_appended(benchmark::State& state) { find_pass(state, form::kib, growth::appended); }

// The reference on its own.
void read_reference(benchmark::State& state, form f, growth g = growth::whole) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), f, g);
  const reference_buffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_file(file, buffer.get()));
  }
  report(state, file);
}
void read_reference_small(benchmark::State& state) { read_reference(state, form::small); }
void read_reference_kib(benchmark::State& state) { read_reference(state, form::kib); }
void read_reference_small_appended(benchmark::State& state) { read_reference(state, form::small, growth::appended); }
void read_reference_kib_appended(benchmark::State& state) { read_reference(state, form::kib, growth::appended); }

// The reference read of the 10,000 posts of 1 KiB into a buffer that many bytes
// ahead of the page cache modulo 4096: from 1 to 31 the kernel's copy runs
// several times slower on x86-64 (every load waits on a store just made to the
// same low address bits), which is why the pass places its blocks as it does.
void read_reference_ahead(benchmark::State& state) {
  const auto& file = sample(10'000, form::kib);
  const auto ahead = static_cast<std::size_t>(state.range(0));
  const std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, block_size + 4096)), &std::free);
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_file(file, buffer.get() + ahead));
  }
  report(state, file);
  state.counters["records"] = 10'000;
}

// The floor of a pass that reads through the structural scan: the reference
// read with each block scanned, and no line read.
void read_and_scan(benchmark::State& state, growth g) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), form::kib, g);
  const reference_buffer buffer;
  store::detail::stop_map stops;
  measure_pass(state, file, [&] {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    bool utf8 = true;
    for (ssize_t n; (n = ::read(fd, buffer.get(), block_size)) > 0;) {
      utf8 = stops.scan(buffer.get(), static_cast<std::size_t>(n)) && utf8;
    }
    ::close(fd);
    return utf8;
  });
}
void read_and_scan_kib(benchmark::State& state) { read_and_scan(state, growth::whole); }
void read_and_scan_kib_appended(benchmark::State& state) { read_and_scan(state, growth::appended); }

// One read of the whole file into a fresh buffer and a count of its line feeds.
void read_whole_and_count(benchmark::State& state, growth g) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), form::small, g);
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
void read_and_count_lines(benchmark::State& state) { read_whole_and_count(state, growth::whole); }
void read_and_count_lines_appended(benchmark::State& state) { read_whole_and_count(state, growth::appended); }

// The file read as the passes read it, in blocks into one buffer, line feeds
// counted.
void read_blocks_and_count(benchmark::State& state, growth g) {
  const auto& file = sample(static_cast<std::size_t>(state.range(0)), form::small, g);
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<char[]> buffer(new char[block_size]);
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buffer.get(), block_size)) > 0;) {
      lines += static_cast<std::size_t>(std::count(buffer.get(), buffer.get() + n, '\n'));
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  report(state, file);
}
void read_blocks_and_count_lines(benchmark::State& state) { read_blocks_and_count(state, growth::whole); }
void read_blocks_and_count_lines_appended(benchmark::State& state) { read_blocks_and_count(state, growth::appended); }

// The structural scan alone, with each kernel this CPU runs, over one block of
// 1 KiB posts that is already in the cache, beside simdjson's UTF-8 check of the
// same bytes.
std::string kib_block() {
  std::string text;
  for (std::size_t i = 0; text.size() < block_size; ++i) {
    store::append_line(text, kib_post(i));
  }
  text.resize(block_size);
  text.append(64, ' ');
  return text;
}

void scan_block(benchmark::State& state) {
  namespace detail = store::detail;
  const auto kernel = static_cast<detail::scan_kernel>(state.range(0));
  const auto supported = detail::supported_scan_kernels();
  if (std::find(supported.begin(), supported.end(), kernel) == supported.end()) {
    state.SkipWithError("this CPU does not run the kernel");
    return;
  }
  state.SetLabel(std::string(detail::name_of(kernel)));
  const std::string text = kib_block();
  detail::stop_map stops;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stops.scan(text.data(), block_size, kernel));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

// Sample lines of form `f` filling nearly one block, scanned as a pass scans
// its blocks.
struct scanned_block {
  explicit scanned_block(form f) : text(block_text(f, lines)), padded(store::detail::padded_text::copy_of(text)) {
    utf8 = stops.scan(padded.data(), padded.size());
  }
  static std::string block_text(form f, std::size_t& lines) {
    std::string text;
    for (std::size_t i = 0; text.size() < block_size - 2048; ++i, ++lines) {
      store::append_line(text, f == form::kib ? kib_post(i) : store::sample_post(seed, i));
    }
    return text;
  }
  std::size_t lines = 0;  // before text, which counts them as it is made
  std::string text;
  store::detail::padded_text padded;
  store::detail::stop_map stops;
  bool utf8 = false;
};

// The fast path alone over the lines of one block that is already scanned and in
// the cache: the per-line cost, without the read and the scan.
void fast_path_lines(benchmark::State& state, form f) {
  namespace detail = store::detail;
  const scanned_block block(f);
  const auto& [lines, text, padded, stops, utf8] = block;
  if (!utf8) {
    state.SkipWithError("the block is not UTF-8");
    return;
  }
  detail::line_reader reader;
  detail::line_record record;
  for (auto _ : state) {
    std::uint64_t ids = 0;
    for (const char* p = padded.data(); p != padded.end();) {
      p = reader.read_fast(p, padded.end(), stops, record);
      if (p == nullptr) {
        state.SkipWithError("a line left the fast path");
        return;
      }
      ids += record.post.id;
    }
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.counters["ns_per_line"] = benchmark::Counter(static_cast<double>(state.iterations() * lines),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void fast_path_lines_small(benchmark::State& state) { fast_path_lines(state, form::small); }
void fast_path_lines_kib(benchmark::State& state) { fast_path_lines(state, form::kib); }

// The rows alone, from the records of one block that are already read: what
// the index page's first pass (which keeps its rows while they fit) and the
// whole-table builder do with each record once the reader hands it over, room
// for the rows made at once as the pass makes it.
void table_rows(benchmark::State& state, bool index_page) {
  namespace detail = store::detail;
  const scanned_block block(form::small);
  const auto& [lines, text, padded, stops, utf8] = block;
  if (!utf8) {
    state.SkipWithError("the block is not UTF-8");
    return;
  }
  // Sample dates and ids hold no escapes, so the views lie in `padded`.
  detail::line_reader reader;
  std::vector<detail::line_record> records;
  for (const char* p = padded.data(); p != padded.end();) {
    records.emplace_back();
    p = reader.read_fast<false>(p, padded.end(), stops, records.back());
    const char* date = records.back().post.date.data();
    if (p == nullptr || date < padded.data() || date >= padded.end()) {
      state.SkipWithError("a line left the fast path, or its date was decoded");
      return;
    }
  }
  std::string page;
  for (auto _ : state) {
    page.clear();
    if (index_page) {
      detail::kept_rows rows(page, std::size_t{2} << 20, 0);
      rows.expect(records.size(), text.size(), text.size());
      for (const auto& r : records) rows.record(r);
      rows.finish({});
    } else {
      detail::table_collector table(std::move(page));
      table.expect(records.size(), text.size(), text.size());
      for (const auto& r : records) table.record(r);
      page = std::move(table).finish();
    }
    benchmark::DoNotOptimize(page.data());
  }
  const auto rows = static_cast<double>(state.iterations() * records.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.counters["ns_per_row"] = benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void table_rows_index_page(benchmark::State& state) { table_rows(state, true); }
void table_rows_builder(benchmark::State& state) { table_rows(state, false); }

void validate_utf8_block(benchmark::State& state) {
  const std::string text = kib_block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(simdjson::validate_utf8(text.data(), block_size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

constexpr std::int64_t small_posts[] = {10'000, 1'000'000};
constexpr std::int64_t kib_posts[] = {10'000, 100'000};

void passes(benchmark::internal::Benchmark* b, const std::int64_t (&posts)[2]) {
  b->Arg(posts[0])->Arg(posts[1])->Unit(benchmark::kMillisecond)->UseManualTime();
}
void reads(benchmark::internal::Benchmark* b, const std::int64_t (&posts)[2]) {
  b->Arg(posts[0])->Arg(posts[1])->Unit(benchmark::kMillisecond);
}

// Each store benchmark runs on the store written whole and then, next to it so
// that a load on the machine that comes and goes meets both, on the same store
// grown by appends.
BENCHMARK(get_all_posts)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_all_posts_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_posts_table)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_posts_table_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(find_post_last)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(find_post_last_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(index_page)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(index_page_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(index_page_whole)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(index_page_whole_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_posts_table_general)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_posts_table_general_appended)->Apply([](auto* b) { passes(b, small_posts); });
BENCHMARK(get_posts_table_kib)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(get_posts_table_kib_appended)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(find_post_last_kib)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(find_post_last_kib_appended)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(read_reference_small)->Name("read_reference")->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(read_reference_small_appended)->Name("read_reference_appended")->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(read_reference_kib)->Apply([](auto* b) { reads(b, kib_posts); });
BENCHMARK(read_reference_kib_appended)->Apply([](auto* b) { reads(b, kib_posts); });
BENCHMARK(read_reference_ahead)->Arg(0)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(read_and_scan_kib)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(read_and_scan_kib_appended)->Apply([](auto* b) { passes(b, kib_posts); });
BENCHMARK(read_and_count_lines)->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(read_and_count_lines_appended)->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(read_blocks_and_count_lines)->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(read_blocks_and_count_lines_appended)->Apply([](auto* b) { reads(b, small_posts); });
BENCHMARK(scan_block)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(validate_utf8_block)->Unit(benchmark::kMicrosecond);
BENCHMARK(fast_path_lines_small)->Name("fast_path_lines/small")->Unit(benchmark::kMicrosecond);
BENCHMARK(fast_path_lines_kib)->Name("fast_path_lines/kib")->Unit(benchmark::kMicrosecond);
BENCHMARK(table_rows_index_page)->Name("table_rows/index_page")->Unit(benchmark::kMicrosecond);
BENCHMARK(table_rows_builder)->Name("table_rows/builder")->Unit(benchmark::kMicrosecond);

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

// A store of one record whose name is this many MiB, far longer than the
// pass's block: the pass reads it a block at a time and keeps only what its
// caller needs, GET / (range 1 = 0) the date and id, a view (1) nothing but the
// crypt text, the name left in the file. Written the first time it is asked for.
std::map<std::size_t, sample_file>& long_name_files() {
  static std::map<std::size_t, sample_file> made;
  return made;
}

const sample_file& long_name_sample(std::size_t mib) {
  auto& file = long_name_files()[mib];
  if (file.path.empty()) {
    file.path = std::filesystem::temp_directory_path() /
                ("tolvek-bench-store-" + std::to_string(::getpid()) + "-long-name-" + std::to_string(mib) + ".json");
    std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
    out << "{\"name\":\"";
    const std::string chunk(std::size_t{1} << 20, 'n');
    for (std::size_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out << "\",\"crypt\":\"QUJD\",\"date\":\"05/03/2024@14:07:09\",\"id\":42}\n";
    out.close();
    file.bytes = std::filesystem::file_size(file.path);
    file.last_id = 42;
  }
  return file;
}

void long_name(benchmark::State& state) {
  const auto& file = long_name_sample(static_cast<std::size_t>(state.range(0)));
  const bool view = state.range(1) != 0;
  measure_pass(state, file, [&] {
    if (view) {
      auto found = store::find_post_to_show(file.last_id, file.path);
      if (!found || !*found || !(*found)->name_left_out()) return false;
      benchmark::DoNotOptimize((*found)->post.crypt.data());
      return true;
    }
    auto table = store::get_posts_table(file.path);
    if (!table) return false;
    benchmark::DoNotOptimize(table->data());
    return true;
  });
  state.counters["records"] = 1;
}

BENCHMARK(long_name)->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond)->UseManualTime();

// Removes the sample files when the run ends.
struct cleanup {
  ~cleanup() {
    for (const form f : {form::small, form::spaced, form::kib}) {
      for (const std::int64_t posts : {small_posts[0], small_posts[1], kib_posts[0], kib_posts[1]}) {
        for (const growth g : {growth::whole, growth::appended}) {
          std::error_code ignored;
          std::filesystem::remove(sample_path(static_cast<std::size_t>(posts), f, g), ignored);
        }
      }
    }
    for (const auto& [mib, file] : long_name_files()) {
      std::error_code ignored;
      std::filesystem::remove(file.path, ignored);
    }
  }
} const at_exit;

}  // namespace
