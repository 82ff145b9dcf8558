// The public operations of the store, each one pass over the file (pass.cpp)
// with a visitor from table.cpp, or one append (file.cpp).
#include "store/store.hpp"

#include "store/detail/file.hpp"
#include "store/detail/load.hpp"
#include "store/detail/reader.hpp"
#include "store/detail/table.hpp"
#include "sys/os_error.hpp"
#include "text/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <new>
#include <utility>

namespace tolvek::store {

store_error detail::pass_error(const detail::pass_fault& fault) {
  if (fault.line == 0) {
    return store_error{fault.fault};
  }
  return store_error{"line " + std::to_string(fault.line) + ": " + fault.fault, fault.line};
}

namespace {

using detail::line_record;
using detail::pass_error;

// The store pass over an open store file, handing every record to `visit`.
// Memory that runs out on the way (a table of millions of rows, the records of
// a store of gigabytes) fails the pass like any other fault.
template <std::derived_from<detail::line_visitor> Visit>
std::expected<void, store_error> pass_open(detail::file_source& source, Visit& visit) {
  try {
    detail::line_reader reader;
    auto done =
        detail::read_store(source, detail::default_block_size, reader, detail::read_path::fast_when_possible, visit);
    if (!done) {
      return std::unexpected(pass_error(done.error()));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(store_error{sys::os_error_text(ENOMEM)});
  }
  return {};
}

// The same pass over the file at `path`, which is closed before it returns.
template <std::derived_from<detail::line_visitor> Visit>
std::expected<void, store_error> pass_file(const std::filesystem::path& path, Visit& visit) {
  auto opened = detail::open_store(path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (!*opened) {
    return {};
  }
  return pass_open(**opened, visit);
}

store_error changed() { return store_error{"the store file changed while it was read"}; }

// Whether `raw` can be the bytes between a string's quotation marks: no
// control byte, and no quotation mark but an escaped one.
bool string_contents(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 || c == '"') {
      return false;
    }
    if (c == '\\' && ++i == raw.size()) {
      return false;
    }
  }
  return true;
}

// A text that the pass left in the file, read from where it found it. The
// bytes must still be those of a string's contents, else the file changed.
std::expected<std::string, store_error> read_back(int fd, const detail::text_place& at) {
  try {
    std::string raw;
    raw.resize_and_overwrite(at.size, [](char*, std::size_t n) { return n; });
    for (std::size_t got = 0; got < at.size;) {
      const ssize_t n = ::pread(fd, raw.data() + got, at.size - got, static_cast<off_t>(at.offset + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(store_error{sys::os_error_text(errno)});
      }
      if (n == 0) {
        return std::unexpected(changed());
      }
      got += static_cast<std::size_t>(n);
    }
    if (!string_contents(raw) || !text::is_valid_utf8(raw)) {
      return std::unexpected(changed());
    }
    if (!at.escaped) {
      return raw;
    }
    std::string decoded;
    if (!detail::decode_json_string(raw, decoded)) {
      return std::unexpected(changed());
    }
    return decoded;
  } catch (const std::bad_alloc&) {
    return std::unexpected(store_error{sys::os_error_text(ENOMEM)});
  }
}

// The first record with `id`, with the file still open when a text of it was
// left out. `keep_name` false leaves a name cut short in the file.
struct first_found {
  std::optional<EncryptedPost> post;
  std::optional<detail::text_place> name_at;
  std::optional<detail::file_source> file;
};

std::expected<first_found, store_error> find_first(std::uint64_t id, const std::filesystem::path& path,
                                                   bool keep_name) {
  auto opened = detail::open_store(path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  first_found out;
  if (!*opened) {
    return out;
  }
  // Every line is still read: a bad line anywhere fails the lookup as it fails
  // every other reading of the store.
  detail::first_with_id visit(id);
  if (auto done = pass_open(**opened, visit); !done) {
    return std::unexpected(std::move(done.error()));
  }
  const detail::left_out_texts left = visit.left_out();
  out.post = std::move(visit).finish();
  if (!out.post) {
    return out;
  }
  std::string* texts[] = {&out.post->name, &out.post->crypt, &out.post->date};
  for (std::size_t f = 0; f < 3; ++f) {
    if (!left.place[f]) {
      continue;
    }
    if (f == 0 && !keep_name) {
      out.name_at = left.place[f];
      continue;
    }
    auto text = read_back((*opened)->descriptor(), *left.place[f]);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    *texts[f] = std::move(*text);
  }
  if (out.name_at) {
    out.file = std::move(**opened);
  }
  return out;
}

}  // namespace

class found_post::left_name {
 public:
  left_name(detail::file_source file, detail::text_place at) : file_(std::move(file)), at_(at) {}
  [[nodiscard]] std::expected<std::string, store_error> read() const { return read_back(file_.descriptor(), at_); }

 private:
  detail::file_source file_;
  detail::text_place at_;
};

found_post::found_post(EncryptedPost p, std::shared_ptr<left_name> name) : post(std::move(p)), name_(std::move(name)) {}

std::expected<void, store_error> found_post::read_name() {
  if (!name_) {
    return {};
  }
  auto name = name_->read();
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  post.name = std::move(*name);
  name_.reset();
  return {};
}

std::expected<std::optional<found_post>, store_error> find_post_to_show(std::uint64_t id,
                                                                        const std::filesystem::path& file) {
  auto found = find_first(id, file, false);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!found->post) {
    return std::nullopt;
  }
  std::shared_ptr<found_post::left_name> name;
  if (found->name_at) {
    name = std::make_shared<found_post::left_name>(std::move(*found->file), *found->name_at);
  }
  return found_post(std::move(*found->post), std::move(name));
}

std::expected<void, store_error> append_post(const EncryptedPost& post, const std::filesystem::path& file) {
  std::string line;
  append_line(line, post);
  return append_post_line(line, file);
}

std::expected<void, store_error> append_post_line(std::string_view line, const std::filesystem::path& file) {
  return detail::append_to_file(line, file);
}

std::expected<all_posts, store_error> get_all_posts(const std::filesystem::path& file) {
  detail::posts_collector out;
  if (auto done = pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out).finish();
}

std::expected<void, store_error> visit_posts(const std::function<void(const post_view&)>& visit,
                                             const std::filesystem::path& file) {
  struct adapter final : detail::line_visitor {
    explicit adapter(const std::function<void(const post_view&)>& f) : f_(f) {}
    void record(const line_record& r) override { f_(r.post); }
    const std::function<void(const post_view&)>& f_;
  } a(visit);
  return pass_file(file, static_cast<detail::line_visitor&>(a));
}

std::expected<std::string, store_error> get_posts_table(const std::filesystem::path& file) {
  return append_posts_table({}, file);
}

std::expected<std::string, store_error> append_posts_table(std::string page, const std::filesystem::path& file) {
  detail::table_collector out(std::move(page));
  if (auto done = pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out).finish();
}

std::expected<std::optional<EncryptedPost>, store_error> find_post(std::uint64_t id,
                                                                   const std::filesystem::path& file) {
  auto found = find_first(id, file, true);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  return std::move(found->post);
}

void scan_lines(std::string_view text, const line_callback& on_line) {
  const detail::padded_text padded = detail::padded_text::copy_of(text);
  detail::stop_map stops;
  const bool all_utf8 = stops.scan(padded.data(), padded.size());
  detail::line_reader reader;
  line_record record;
  const char* const begin = padded.data();
  const char* const end = padded.end();
  std::size_t line = 0;
  for (const char* p = begin; p < end;) {
    ++line;
    const auto offset = static_cast<std::size_t>(p - begin);
    const detail::line_bounds b = detail::bounds_of(p, end);
    if (!all_utf8 && !text::is_valid_utf8(p, static_cast<std::size_t>(b.next - p))) {
      on_line(line, offset, std::unexpected(std::string("not valid UTF-8")));
      p = b.next;
      continue;
    }
    if (const char* next = reader.read_fast(p, b.next, stops, record)) {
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
  text_source source(text, options.piece, options.under_way);
  posts_collector out;
  line_reader reader;
  if (auto done = read_store(source, options.block_size, reader, options.path, out); !done) {
    return std::unexpected(pass_error(done.error()));
  }
  return std::move(out).finish();
}

}  // namespace detail
}  // namespace tolvek::store
