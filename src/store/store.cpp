#include "store/store.hpp"

#include "store/detail/load.hpp"
#include "store/detail/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::store {
namespace {

using detail::line_record;
using detail::padded_text;

std::string os_error(int err) {
  char buffer[256];
  // The GNU strerror_r, which returns the message rather than storing it.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor& operator=(file_descriptor&&) = delete;
  ~file_descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  /// Closes now, for callers that report the result of close.
  [[nodiscard]] int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ---------------------------------------------------------------------------
// Reading the file

// The store file as a byte source, read up to the size it had when it was opened:
// lines appended while it is read are left for the next pass.
class file_source {
 public:
  /// How long after its last change an unfinished last line may still be an
  /// append in progress.
  static constexpr std::int64_t append_settle_ns = 2'000'000'000;

  file_source(file_descriptor fd, std::size_t size) : fd_(std::move(fd)), size_(size), left_(size) {}

  std::expected<std::size_t, std::string> read(char* to, std::size_t room) {
    for (;;) {
      if (left_ == 0) {
        return 0;
      }
      const ssize_t n = ::read(fd_.get(), to, std::min(room, left_));
      if (n >= 0) {
        // 0: the file was emptied or shortened while it was read.
        left_ = n == 0 ? 0 : left_ - static_cast<std::size_t>(n);
        read_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        return std::unexpected(os_error(errno));
      }
    }
  }
  [[nodiscard]] std::size_t size_hint() const { return size_; }

  // An append under way while the file was read can leave the first part of its
  // line at the end of what was read: then the file has grown since, or its
  // writer is still copying the line in and the file was modified a moment ago
  // (the modification time is set before the bytes go in). Such text is left for
  // the next pass rather than failing this one. A line cut short by a failed
  // write stops passing for one once the file has been still for a while.
  [[nodiscard]] bool append_may_be_under_way() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return false;
    if (static_cast<std::size_t>(st.st_size) > read_) return true;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto ns = [](const struct timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return ns(now) - ns(st.st_mtim) < append_settle_ns;
  }

 private:
  file_descriptor fd_;
  std::size_t size_;
  std::size_t left_;
  std::size_t read_ = 0;
};

// The file opened for reading; nothing when it does not exist.
std::expected<std::optional<file_source>, store_error> open_store(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the store's place must not stall the worker in open.
  const int raw = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    // ENOTDIR: a plain file stands where the directory should be.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return std::unexpected(store_error{os_error(errno)});
  }
  file_descriptor fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) {
    return std::unexpected(store_error{os_error(errno)});
  }
  // A FIFO would stall the first read instead; a device reads as it reads.
  if (S_ISFIFO(st.st_mode)) {
    return std::unexpected(store_error{"a FIFO, not a regular file"});
  }
  // A directory reports a size but fails its first read, with EISDIR.
  const auto size = S_ISDIR(st.st_mode) ? std::size_t{1} : static_cast<std::size_t>(st.st_size);
  return file_source(std::move(fd), size);
}

store_error pass_error(const detail::pass_fault& fault) {
  if (fault.line == 0) {
    return store_error{fault.fault};
  }
  return store_error{"line " + std::to_string(fault.line) + ": " + fault.fault, fault.line};
}

// The store pass over the file at `path`, handing every record to `visit`.
template <class Visit>
std::expected<void, store_error> pass_file(const std::filesystem::path& path, Visit&& visit) {
  auto opened = open_store(path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (!*opened) {
    return {};
  }
  file_source& source = **opened;
  detail::line_reader reader;
  auto done = detail::read_store(source, detail::default_block_size, reader, detail::read_path::fast_when_possible,
                                 visit);
  if (!done && !(done.error().unterminated && source.append_may_be_under_way())) {
    return std::unexpected(pass_error(done.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The latest-posts table

constexpr std::string_view table_head = "\n<table title=\"Latest Posts\">\n<caption>Latest Posts</caption>\n";
constexpr std::string_view row_open = "<tr>\n<td>";
constexpr std::string_view row_middle = "</td>\n<td>";
constexpr std::string_view row_close = "</td>\n</tr>\n<br>\n";
constexpr std::string_view table_tail = "</table>";

bool has_html_special(std::string_view s) {
  const auto special = [](char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; };
#if defined(__SSE2__)
  if (s.size() >= 16) {
    const auto hits = [](const char* p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
      return _mm_movemask_epi8(hit) != 0;
    };
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
      if (hits(s.data() + i)) {
        return true;
      }
    }
    // The last, overlapping block covers the tail.
    return i != s.size() && hits(s.data() + s.size() - 16);
  }
#endif
  return std::any_of(s.begin(), s.end(), special);
}

// Builds the table in one buffer that grows without being cleared first; rows are
// copied in with memcpy rather than appended piece by piece.
class table_builder {
 public:
  /// The table starts after `prefix`, which the caller's page already holds.
  explicit table_builder(std::string prefix = {}) : text_(std::move(prefix)), used_(text_.size()) {
    grow(used_ + table_head.size() + table_tail.size());
    put(table_head);
  }

  /// Makes room at once for about this many rows.
  void expect(std::size_t rows) {
    if (const std::size_t size = used_ + rows * typical_row + table_tail.size(); size > text_.size()) {
      grow(size);
    }
  }

  void add_row(std::string_view date, std::string_view id_digits) {
    // Each date byte becomes at most six bytes of escape.
    const std::size_t worst = row_open.size() + 6 * date.size() + row_middle.size() + id_digits.size() + row_close.size();
    if (text_.size() - used_ < worst + table_tail.size()) {
      grow(std::max(2 * text_.size(), used_ + worst + table_tail.size()));
    }
    put(row_open);
    if (has_html_special(date)) {
      put_escaped(date);
    } else {
      put(date);
    }
    put(row_middle);
    put(id_digits);
    put(row_close);
  }

  std::string finish() && {
    if (text_.size() - used_ < table_tail.size()) {
      grow(used_ + table_tail.size());
    }
    put(table_tail);
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  // A row with a 19-character date and an id of 19 or 20 digits.
  static constexpr std::size_t typical_row = 76;

  void grow(std::size_t size) {
    // The bytes beyond `used_` are written before they are read.
    text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  void put(std::string_view piece) {
    std::memcpy(text_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  void put_escaped(std::string_view text) {
    for (const char c : text) {
      switch (c) {
        case '&': put("&amp;"); break;
        case '<': put("&lt;"); break;
        case '>': put("&gt;"); break;
        case '"': put("&quot;"); break;
        case '\'': put("&#39;"); break;
        default: text_[used_++] = c;
      }
    }
  }

  std::string text_;
  std::size_t used_ = 0;
};

// Both results of the pass, built together.
struct collector {
  void expect(std::size_t lines) {
    posts.records.reserve(lines);
    table.expect(lines);
  }
  void operator()(const line_record& r) {
    posts.records.emplace_back(std::string(r.post.name), std::string(r.post.crypt), std::string(r.post.date),
                               r.post.id);
    table.add_row(r.post.date, r.id_digits);
  }
  all_posts finish() && {
    posts.table = std::move(table).finish();
    return std::move(posts);
  }

  all_posts posts;
  table_builder table;
};

// Only the table.
struct table_collector {
  explicit table_collector(std::string prefix = {}) : table(std::move(prefix)) {}
  void expect(std::size_t lines) { table.expect(lines); }
  void operator()(const line_record& r) { table.add_row(r.post.date, r.id_digits); }
  table_builder table;
};

}  // namespace

// ---------------------------------------------------------------------------

std::expected<void, store_error> append_post(const EncryptedPost& post, const std::filesystem::path& file) {
  std::string line;
  append_line(line, post);
  return append_post_line(line, file);
}

std::expected<void, store_error> append_post_line(std::string_view line, const std::filesystem::path& file) {
  // O_APPEND places each write at the end of the file as it is then, so that
  // concurrent appends never interleave within a line. O_NONBLOCK changes
  // nothing for a file, and makes a FIFO without a reader fail rather than hang.
  const int raw = open_retrying(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (raw < 0) {
    return std::unexpected(store_error{os_error(errno)});
  }
  file_descriptor fd(raw);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Only a FIFO with a reader gets here: let its writes wait as usual.
      if (errno == EAGAIN && ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) == 0) {
        continue;
      }
      return std::unexpected(store_error{os_error(errno)});
    }
    if (n == 0) {
      return std::unexpected(store_error{"failed to write whole buffer"});
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only here. After EINTR the descriptor
  // is gone on Linux and the data was handed over, so that is no failure.
  if (fd.close() != 0 && errno != EINTR) {
    return std::unexpected(store_error{os_error(errno)});
  }
  return {};
}

std::expected<all_posts, store_error> get_all_posts(const std::filesystem::path& file) {
  collector out;
  if (auto done = pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out).finish();
}

std::expected<void, store_error> visit_posts(const std::function<void(const post_view&)>& visit,
                                             const std::filesystem::path& file) {
  return pass_file(file, [&](const line_record& r) { visit(r.post); });
}

std::expected<std::string, store_error> get_posts_table(const std::filesystem::path& file) {
  return append_posts_table({}, file);
}

std::expected<std::string, store_error> append_posts_table(std::string page, const std::filesystem::path& file) {
  table_collector out(std::move(page));
  if (auto done = pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out.table).finish();
}

std::expected<std::optional<EncryptedPost>, store_error> find_post(std::uint64_t id,
                                                                   const std::filesystem::path& file) {
  std::optional<EncryptedPost> found;
  // Every line is still read: a bad line anywhere fails the lookup as it fails
  // every other reading of the store.
  auto done = pass_file(file, [&](const line_record& r) {
    if (!found && r.post.id == id) {
      found = r.post.to_post();
    }
  });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return found;
}

void scan_lines(std::string_view text, const line_callback& on_line) {
  const padded_text padded = padded_text::copy_of(text);
  const bool all_utf8 = simdjson::validate_utf8(text.data(), text.size());
  detail::line_reader reader;
  line_record record;
  const char* const begin = padded.data();
  const char* const end = padded.end();
  std::size_t line = 0;
  for (const char* p = begin; p < end;) {
    ++line;
    const auto offset = static_cast<std::size_t>(p - begin);
    const detail::line_bounds b = detail::bounds_of(p, end);
    if (!all_utf8 && !simdjson::validate_utf8(p, static_cast<std::size_t>(b.next - p))) {
      on_line(line, offset, std::unexpected(std::string("not valid UTF-8")));
      p = b.next;
      continue;
    }
    if (const char* next = reader.read_fast(p, b.next, record)) {
      on_line(line, offset, record.post);
      p = next;
      continue;
    }
    auto got = reader.read_general({p, static_cast<std::size_t>(b.stop - p)}, padded.readable_from(p));
    if (got) {
      on_line(line, offset, got->post);
    } else {
      on_line(line, offset, std::unexpected(std::move(got.error())));
    }
    p = b.next;
  }
}

namespace detail {

std::expected<all_posts, store_error> load_text(std::string_view text, const load_options& options) {
  text_source source(text, options.piece);
  collector out;
  line_reader reader;
  if (auto done = read_store(source, options.block_size, reader, options.path, out); !done) {
    return std::unexpected(pass_error(done.error()));
  }
  return std::move(out).finish();
}

}  // namespace detail
}  // namespace tolvek::store
