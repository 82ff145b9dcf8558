#include "store/detail/collectors.hpp"

#include <algorithm>
#include <utility>

namespace tolvek::store::detail {

std::size_t rows_expected(std::size_t rows, std::size_t read, std::size_t total) {
  if (read == 0 || rows == 0) {
    return rows;
  }
  const double rate = static_cast<double>(rows) / static_cast<double>(read);
  return static_cast<std::size_t>(rate * static_cast<double>(total) * 17.0 / 16.0);
}

namespace {

// Room at once for about `rows` rows, but never for more bytes than `bound`.
void expect_rows(row_text& text, std::size_t rows, std::size_t bound) {
  const std::size_t size = text.size() + std::min(rows * typical_row, bound) + table_tail.size();
  text.reserve(size, size);
}

}  // namespace

// Neither the records nor the table is given room for more bytes than the file
// holds: a guess from the first block cannot ask for more than what is there.
void posts_collector::expect(std::size_t rows, std::size_t read, std::size_t total) {
  const std::size_t expected = rows_expected(rows, read, total);
  posts_.records.reserve(std::min(expected, total / sizeof(EncryptedPost)));
  expect_rows(rows_, expected, total);
}

void posts_collector::record(const line_record& r) {
  posts_.records.emplace_back(std::string(r.post.name), std::string(r.post.crypt), std::string(r.post.date),
                              r.post.id);
  rows_.add_row(r.post.date, r.id_digits);
}

all_posts posts_collector::finish() && {
  rows_.put_tail();
  rows_.finish();
  return std::move(posts_);
}

void table_collector::expect(std::size_t rows, std::size_t read, std::size_t total) {
  expect_rows(rows_, rows_expected(rows, read, total), total);
}

std::string table_collector::finish() && {
  rows_.put_tail();
  rows_.finish();
  return std::move(text_);
}

void kept_rows::expect(std::size_t rows, std::size_t read, std::size_t total) {
  // Room for the rows expected at the rate of the first block, or for as many
  // as may be kept.
  const double lines = static_cast<double>(rows) * static_cast<double>(total) / static_cast<double>(std::max<std::size_t>(read, 1));
  const double wanted = static_cast<double>(rows_.size()) + lines * typical_row + static_cast<double>(ending_);
  const auto most = static_cast<double>(std::max(keep_, rows_.size()));
  rows_.reserve(static_cast<std::size_t>(std::min(wanted, most)), keep_);
}

void kept_rows::keep_near_limit(const line_record& r) {
  const std::size_t growth = escape_growth(r.post.date);
  const std::size_t n = row_size(r.post.date, growth, r.id_digits);
  if (rows_.size() + n + ending_ > keep_) {
    first_rest_line_ = lines_;
    rest_bytes_ += n;
    return;
  }
  rows_.reserve(rows_.size() + n + ending_, keep_);
  rows_.put_row_exactly(r.post.date, growth, r.id_digits);
}

void kept_rows::finish(std::string_view after) {
  if (all_kept()) {
    rows_.reserve(rows_.size() + ending_);
    rows_.put(table_tail);
    rows_.put(after);
  }
  rows_.finish();
}

}  // namespace tolvek::store::detail
