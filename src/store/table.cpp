#include "store/detail/table.hpp"

#include "text/html.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvek::store::detail {

std::size_t rows_expected(std::size_t rows, std::size_t read, std::size_t total) {
  if (read == 0 || rows == 0) {
    return rows;
  }
  const double rate = static_cast<double>(rows) / static_cast<double>(read);
  return static_cast<std::size_t>(rate * static_cast<double>(total) * 17.0 / 16.0);
}

void table_builder::expect(std::size_t rows, std::size_t bound) {
  const std::size_t size = used_ + std::min(rows * typical_row, bound) + table_tail.size();
  if (size > text_.size()) {
    grow(size);
  }
}

table_builder::table_builder(std::string prefix) : text_(std::move(prefix)), used_(text_.size()) {
  grow(used_ + table_head.size() + table_tail.size());
  put(table_head);
}

void table_builder::add_row(std::string_view date, std::string_view id_digits) {
  const std::size_t worst = worst_row_size(date, id_digits) + row_slack;
  if (text_.size() - used_ < worst + table_tail.size()) [[unlikely]] {
    grow(std::max(2 * text_.size(), used_ + worst + table_tail.size()));
  }
  used_ = static_cast<std::size_t>(write_row(text_.data() + used_, date, id_digits) - text_.data());
}

std::string table_builder::finish() && {
  if (text_.size() - used_ < table_tail.size()) {
    grow(used_ + table_tail.size());
  }
  put(table_tail);
  text_.resize(used_);
  return std::move(text_);
}

void table_builder::grow(std::size_t size) {
  // The bytes beyond `used_` are written before they are read.
  text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

void table_builder::put(std::string_view piece) {
  std::memcpy(text_.data() + used_, piece.data(), piece.size());
  used_ += piece.size();
}

// Neither the records nor the table is given room for more bytes than the file
// holds: a guess from the first block cannot ask for more than what is there.
void posts_collector::expect(std::size_t rows, std::size_t read, std::size_t total) {
  const std::size_t expected = rows_expected(rows, read, total);
  posts_.records.reserve(std::min(expected, total / sizeof(EncryptedPost)));
  table_.expect(expected, total);
}

void table_collector::expect(std::size_t rows, std::size_t read, std::size_t total) {
  table_.expect(rows_expected(rows, read, total), total);
}

void posts_collector::record(const line_record& r) {
  posts_.records.emplace_back(std::string(r.post.name), std::string(r.post.crypt), std::string(r.post.date),
                              r.post.id);
  table_.add_row(r.post.date, r.id_digits);
}

all_posts posts_collector::finish() && {
  posts_.table = std::move(table_).finish();
  return std::move(posts_);
}

void row_buffer::grow(std::size_t size, std::size_t limit) {
  const std::size_t grown = std::max(size, std::min(2 * text_.size(), limit));
  // A fresh string of exactly that capacity: growing the old one in place
  // would at least double it, past the limit. The bytes beyond used_ are
  // written before they are read.
  std::string bigger;
  bigger.reserve(grown);
  bigger.resize_and_overwrite(grown, [this](char* p, std::size_t n) {
    std::memcpy(p, text_.data(), used_);
    return n;
  });
  text_.swap(bigger);
  data_ = text_.data();
  size_ = text_.size();
}

void row_buffer::put_row_exactly(std::string_view date, std::size_t growth, std::string_view id_digits) {
  put(row_open);
  if (growth == 0) {
    put(date);
  } else {
    used_ = static_cast<std::size_t>(text::write_html_escaped(end(), date) - data_);
  }
  put(row_middle);
  put(id_digits);
  put(row_close);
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
