// The store file: one JSON line per post, only ever appended to. An append is
// one write of the whole line in append mode (file.cpp). A reading is one pass
// over the whole file (store_pass.hpp): it reads the file a block of lines at a
// time, checks each block is UTF-8, reads each line as a record (line_reader.hpp:
// the writer's own form on a fast path, any other line by the general JSON
// checker) and hands the records to a visitor (collectors.hpp). Any bad line
// fails the whole reading, with one exception, decided in one place
// (append_under_way.hpp): a bad last line without its line feed, in a file that
// an append may still be writing, is left for the next pass.
//
// This header holds what the service and the store tool use; the page of
// latest posts is in paged_table.hpp, and the whole readings that only tests
// and benchmarks make in detail/whole_reads.hpp.
//
//   if (auto ok = store::append_post_line(line); !ok) report(ok.error().description);
//   auto one = store::find_post_to_show(id);      // first record with that id, if any
//   store::scan_lines(text, on_line);             // every line, bad ones too
#pragma once

#include "store/post.hpp"
#include "store/types.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::store {

/// Adds a line made by append_line, or by its start and end pieces, final line
/// feed included, to the end of the file in a single append, creating the file
/// (never its directory).
[[nodiscard]] std::expected<void, store_error> append_post_line(std::string_view line,
                                                                const std::filesystem::path& file = default_store_path);

/// The first record with an id, for a page that may not show its name. Every
/// line is still checked, and a bad line anywhere fails the lookup as it fails
/// every other reading of the store. A name on a line too long for the pass's
/// buffer is left in the file, which then stays open as long as the result,
/// until read_name().
class found_post {
 public:
  class left_name;
  found_post(EncryptedPost post, std::shared_ptr<left_name> name);

  /// The record; its name is empty while name_left_out().
  EncryptedPost post;
  [[nodiscard]] bool name_left_out() const noexcept { return name_ != nullptr; }
  /// Reads a name left out into post.name (nothing to do otherwise). Fails when
  /// the file no longer holds it where the pass found it, or memory runs out.
  [[nodiscard]] std::expected<void, store_error> read_name();

 private:
  std::shared_ptr<left_name> name_;
};

/// The first record with this id for such a page, if any.
[[nodiscard]] std::expected<std::optional<found_post>, store_error> find_post_to_show(
    std::uint64_t id, const std::filesystem::path& file = default_store_path);

/// Reads every line of a store text by the reader's rules without stopping at a
/// bad one, for the operator's checker: `on_line` gets the 1-based line number,
/// the byte offset where the line starts, and the record or a description of the
/// fault. A line that is not valid UTF-8 is a faulty line.
using line_callback = std::function<void(std::size_t line, std::size_t offset,
                                         const std::expected<post_view, std::string>& record)>;
void scan_lines(std::string_view text, const line_callback& on_line);

}  // namespace tolvek::store
