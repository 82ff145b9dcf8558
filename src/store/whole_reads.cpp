/*
 * Turns an append or a whole reading of the store into a value or a store_error. Each reading sets
 * up a receiver, runs one pass that feeds it records, and finishes it into the result only once
 * the pass has succeeded, so a failure drops the rows gathered so far. A visitor's calls cannot be
 * taken back that way.
 */
#include "store/detail/whole_reads.hpp"

#include "store/detail/byte_source.hpp"
#include "store/detail/collectors.hpp"
#include "store/detail/file.hpp"
#include "store/detail/file_pass.hpp"

#include <utility>

namespace tolvek::store {

std::expected<void, store_error> append_post(const EncryptedPost& post, const std::filesystem::path& file) {
  std::string line;
  append_line(line, post);
  return detail::append_to_file(line, file);
}

std::expected<all_posts, store_error> get_all_posts(const std::filesystem::path& file) {
  detail::posts_collector out;
  if (auto done = detail::pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out).finish();
}

std::expected<void, store_error> visit_posts(const std::function<void(const post_view&)>& visit,
                                             const std::filesystem::path& file) {
  // Keeping only a reference to `visit` is enough, as the pass ends before this function returns.
  // The empty braces initialise the base, which precedes the members in an aggregate.
  struct adapter final : detail::line_visitor {
    const std::function<void(const post_view&)>& f;
    void record(const detail::line_record& r) { f(r.post); }
  } a{{}, visit};
  auto done = detail::pass_file(file, a);
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

std::expected<std::string, store_error> get_posts_table(const std::filesystem::path& file) {
  return append_posts_table({}, file);
}

std::expected<std::string, store_error> append_posts_table(std::string page, const std::filesystem::path& file) {
  detail::table_collector out(std::move(page));
  // On failure the page is not handed back, only the error.
  if (auto done = detail::pass_file(file, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(out).finish();
}

namespace detail {

std::expected<all_posts, store_error> load_text(std::string_view text, const load_options& options) {
  text_source source(text, options.piece, options.under_way);
  posts_collector out;
  line_reader reader;
  if (auto done = read_store(source, options.block_size, reader, options.path, out); !done) {
    // The error of read_store is not yet a store_error, unlike that of pass_file.
    return std::unexpected(pass_error(done.error()));
  }
  return std::move(out).finish();
}

}  // namespace detail
}  // namespace tolvek::store
