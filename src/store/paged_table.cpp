// The latest-posts table of a page kept in part: the first pass (the store pass
// with detail::kept_rows, which keeps rows while they fit and only counts the
// others), and the rest, made by the same pass with detail::rest_rows over
// windows of the file that end at line feeds, from the first row not kept to
// the last row counted.
#include "store/paged_table.hpp"

#include "store/detail/byte_source.hpp"
#include "store/detail/collectors.hpp"
#include "store/detail/file.hpp"
#include "store/detail/file_pass.hpp"
#include "store/detail/index_row.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace tolvek::store {
namespace {

using detail::kept_rows;
using detail::rest_rows;
using detail::table_head;
using detail::table_tail;

/// The file is read again a window at a time; a window holds whole lines, and
/// grows for a line longer than it.
constexpr std::size_t window_size = 128 * 1024;
/// Room around a window's bytes: for its start (detail::read_start), and for
/// the padding after its lines, where the pass reads them in place.
constexpr std::size_t window_slack = detail::read_alignment + detail::padded_text::padding;

store_error changed() { return store_error{"the store file changed while its table was sent"}; }

}  // namespace

// ---------------------------------------------------------------------------

class table_rest::state {
 public:
  state(detail::file_source file, std::size_t first_line, std::size_t last_line, std::size_t end, std::size_t size,
        std::string after)
      : file_(std::move(file)),
        line_(first_line),
        last_line_(last_line),
        end_(end),
        size_(size),
        after_(std::move(after)) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t held_bytes() const noexcept {
    // The window, which the pass reads in place, and the rows made from it,
    // which are smaller than their lines unless the dates are full of escapes.
    const std::size_t window = std::max(window_.size(), window_size + window_slack);
    return window + std::max(out_.capacity(), window);
  }

  std::expected<std::string_view, store_error> next() {
    if (done_) return std::string_view{};
    if (!started_) {
      if (auto found = find_first_line(); !found) return std::unexpected(std::move(found.error()));
      started_ = true;
    }
    out_.clear();
    while (out_.empty() && line_ <= last_line_ && offset_ < end_) {
      if (auto made = make_rows(); !made) return std::unexpected(std::move(made.error()));
    }
    if (line_ > last_line_ || offset_ >= end_) {
      out_.append(table_tail);
      out_.append(after_);
      done_ = true;
    }
    made_ += out_.size();
    if (made_ > size_ || (done_ && made_ != size_)) return std::unexpected(changed());
    return std::string_view(out_);
  }

 private:
  // Fills the window with the file's bytes from offset_ up to end_: the bytes read.
  std::expected<std::span<char>, store_error> fill() {
    if (window_.empty()) window_.resize(window_size + window_slack);
    char* const at = window_.data() + detail::read_start(window_.data(), offset_);
    const std::size_t want = std::min(window_.size() - window_slack, end_ - offset_);
    auto got = file_.read_at(at, want, offset_);
    if (!got) return std::unexpected(store_error{std::move(got.error())});
    // The file is shorter than it was.
    if (!*got) return std::unexpected(changed());
    return std::span(at, want);
  }

  // Moves offset_ to the start of line line_ (1-based), counting line feeds.
  std::expected<void, store_error> find_first_line() {
    std::size_t to_skip = line_ - 1;
    while (to_skip > 0) {
      if (offset_ >= end_) return std::unexpected(changed());
      auto got = fill();
      if (!got) return std::unexpected(std::move(got.error()));
      const char* p = got->data();
      const char* const stop = p + got->size();
      while (to_skip > 0) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
        if (lf == nullptr) {
          p = stop;
          break;
        }
        p = lf + 1;
        --to_skip;
      }
      offset_ += static_cast<std::size_t>(p - got->data());
    }
    return {};
  }

  // The rows of the next window of whole lines.
  std::expected<void, store_error> make_rows() {
    std::span<char> lines;
    for (;;) {
      auto got = fill();
      if (!got) return std::unexpected(std::move(got.error()));
      if (offset_ + got->size() == end_) {
        lines = *got;
        break;
      }
      if (const auto* lf = static_cast<const char*>(memrchr(got->data(), '\n', got->size()))) {
        lines = got->first(static_cast<std::size_t>(lf + 1 - got->data()));
        break;
      }
      // A line longer than the window.
      window_.resize(2 * (window_.size() - window_slack) + window_slack);
    }
    // A bad unfinished last line is left out as the first pass left it: the
    // rows before it in the window are still made.
    detail::text_in_place source(lines, true);
    detail::line_reader reader;
    rest_rows rows(out_, line_, last_line_);
    auto done = detail::read_store(source, lines.size(), reader, detail::read_path::fast_when_possible, rows);
    rows.finish();
    // Lines after the last one counted are not the table's (the first pass may
    // have stopped before them), whatever they hold.
    if (!done && line_ <= last_line_) return std::unexpected(changed());
    offset_ += lines.size();
    return {};
  }

  detail::file_source file_;
  std::size_t line_;       ///< the next line to make a row of
  std::size_t last_line_;  ///< the last line the first pass counted
  std::size_t end_;        ///< where the first pass stopped reading
  std::size_t size_;
  std::string after_;
  std::size_t offset_ = 0;
  std::size_t made_ = 0;
  std::string window_;
  std::string out_;
  bool started_ = false;
  bool done_ = false;
};

table_rest::table_rest(std::unique_ptr<state> s) : state_(std::move(s)) {}
table_rest::table_rest(table_rest&&) noexcept = default;
table_rest& table_rest::operator=(table_rest&&) noexcept = default;
table_rest::~table_rest() = default;

std::size_t table_rest::size() const noexcept { return state_->size(); }
std::expected<std::string_view, store_error> table_rest::next() {
  try {
    return state_->next();
  } catch (const std::bad_alloc&) {
    // A window grown for a line too long to hold.
    return std::unexpected(detail::out_of_memory());
  }
}
std::size_t table_rest::held_bytes() const noexcept { return state_->held_bytes(); }

std::expected<paged_table, store_error> page_posts_table(std::string before, std::string_view after,
                                                         std::size_t keep, const std::filesystem::path& file) {
  paged_table out;
  out.page = std::move(before);
  out.page.append(table_head);
  const std::size_t ending = table_tail.size() + after.size();

  kept_rows rows(out.page, keep, ending);
  // A bad last line that an append may still be writing is left out here as
  // in every pass; the rest stops at the last row counted, before it.
  auto opened = detail::pass_file(file, rows);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::size_t end = *opened ? (*opened)->bytes_read() : 0;
  rows.finish(after);
  if (rows.all_kept()) return out;
  auto rest = std::make_unique<table_rest::state>(std::move(**opened), rows.first_rest_line(), rows.last_line(), end,
                                                  rows.rest_bytes() + ending, std::string(after));
  out.rest = std::make_unique<table_rest>(std::move(rest));
  return out;
}

}  // namespace tolvek::store
