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
  const std::size_t worst = row_open.size() + text::longest_html_reference * date.size() + row_middle.size() +
                            id_digits.size() + row_close.size();
  if (text_.size() - used_ < worst + table_tail.size()) {
    grow(std::max(2 * text_.size(), used_ + worst + table_tail.size()));
  }
  put(row_open);
  if (text::has_html_special(date)) {
    used_ = static_cast<std::size_t>(text::write_html_escaped(text_.data() + used_, date) - text_.data());
  } else {
    put(date);
  }
  put(row_middle);
  put(id_digits);
  put(row_close);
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

}  // namespace tolvek::store::detail
