// The store's operations for the service and the store tool: the append of a
// line made (file.cpp), the first record with an id, each a pass over the file
// (file_pass.hpp) with a visitor of collectors.hpp, and the operator's reading
// of every line.
#include "store/store.hpp"

#include "store/detail/byte_source.hpp"
#include "store/detail/collectors.hpp"
#include "store/detail/file.hpp"
#include "store/detail/file_pass.hpp"
#include "store/detail/line_reader.hpp"
#include "store/detail/whole_reads.hpp"
#include "text/utf8.hpp"

#include <new>
#include <utility>

namespace tolvek::store {
namespace {

using detail::line_record;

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
std::expected<std::string, store_error> read_back(const detail::file_source& file, const detail::text_place& at) {
  try {
    std::string raw;
    raw.resize_and_overwrite(at.size, [](char*, std::size_t n) { return n; });
    auto got = file.read_at(raw.data(), at.size, at.offset);
    if (!got) {
      return std::unexpected(store_error{std::move(got.error())});
    }
    if (!*got || !string_contents(raw) || !text::is_valid_utf8(raw)) {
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
    return std::unexpected(detail::out_of_memory());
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
  detail::first_with_id visit(id);
  auto file = detail::pass_file(path, visit);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  first_found out;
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
    auto text = read_back(**file, *left.place[f]);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    *texts[f] = std::move(*text);
  }
  if (out.name_at) {
    out.file = std::move(*file);
  }
  return out;
}

}  // namespace

class found_post::left_name {
 public:
  left_name(detail::file_source file, detail::text_place at) : file_(std::move(file)), at_(at) {}
  [[nodiscard]] std::expected<std::string, store_error> read() const { return read_back(file_, at_); }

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

std::expected<std::optional<EncryptedPost>, store_error> find_post(std::uint64_t id,
                                                                   const std::filesystem::path& file) {
  auto found = find_first(id, file, true);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  return std::move(found->post);
}

std::expected<void, store_error> append_post_line(std::string_view line, const std::filesystem::path& file) {
  return detail::append_to_file(line, file);
}

// Scans the whole text once for stops, then walks it line by line, trying the fast reader first
// and the general one after it. Each line ends in exactly one call of `on_line`, and an empty text
// in none.
void scan_lines(std::string_view text, const line_callback& on_line) {
  const detail::padded_text padded = detail::padded_text::copy_of(text);
  detail::stop_map stops;
  // One check of the whole text spares the check of each line when it succeeds. When it fails, the
  // lines are checked one at a time below, so that only those holding bad bytes are reported for
  // it.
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
    // A null result is no fault yet: the line may still be a record in another JSON form, so
    // read_general decides and supplies the description.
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

}  // namespace tolvek::store
