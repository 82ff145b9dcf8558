// The index row's two writers and the buffer rows grow in: the vector writer
// (fixed 16-byte stores) and the exact writer make the same bytes for every
// date and id, the exact one writes nothing past its row, and the buffer keeps
// every row whole across growth and within a limit.
#include "store/detail/index_row.hpp"

#include "text/html.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::store::detail {
namespace {

std::string expected_row(std::string_view date, std::string_view id) {
  return std::string(row_open) + text::html_escaped(date) + std::string(row_middle) + std::string(id) +
         std::string(row_close);
}

struct row_case {
  std::string_view date;
  std::string_view id;
};

// Dates and ids on both sides of the two-load widths (16 to 32 bytes), with
// and without bytes to escape.
const std::vector<row_case> row_cases{
    {"05/03/2024@14:07:09", "17079869953184806966"},
    {"05/03/2024@14:07:09", "42"},
    {"", "0"},
    {"x", "123456789012345"},
    {"exactly sixteen!", "1234567890123456"},
    {"a date of thirty-two bytes, yes!", "18446744073709551615"},
    {"a date longer than thirty-two bytes in all", "7"},
    {"<05/03/2024@14:07:09>", "18446744073709551615"},
    {"&'\"<>", "99"},
    {"a long date & then some <more> text to escape \"here\"", "1234"},
};

TEST(IndexRow, BothWritersMakeTheSameRowAndTheExactOneStopsAtItsEnd) {
  for (const auto& [date, id] : row_cases) {
    SCOPED_TRACE(std::string(date) + " / " + std::string(id));
    const std::string want = expected_row(date, id);
    EXPECT_EQ(want.size(), row_size(date, escape_growth(date), id));
    EXPECT_LE(want.size(), worst_row_size(date, id));

    std::string vector_out(worst_row_size(date, id) + row_slack, '#');
    const char* end = write_row(vector_out.data(), date, id);
    EXPECT_EQ(std::string_view(vector_out.data(), static_cast<std::size_t>(end - vector_out.data())), want);

    // Guard bytes after the exact room: none of them may be written.
    std::string exact_out(want.size() + 32, '#');
    end = write_row_exactly(exact_out.data(), date, text::has_html_special(date), id);
    EXPECT_EQ(std::string_view(exact_out.data(), static_cast<std::size_t>(end - exact_out.data())), want);
    EXPECT_EQ(exact_out.substr(want.size()), std::string(32, '#'));
  }
}

TEST(IndexRow, RowTextKeepsEveryRowWholeAsItGrows) {
  std::string page = "<html>";
  std::string want = page + std::string(table_head);
  row_text rows(page);
  rows.start_table();
  for (int round = 0; round < 200; ++round) {
    const auto& [date, id] = row_cases[static_cast<std::size_t>(round) % row_cases.size()];
    if (round % 3 == 0) {
      rows.reserve(rows.size() + row_size(date, escape_growth(date), id));
      rows.put_row_exactly(date, escape_growth(date), id);
    } else {
      rows.add_row(date, id);
    }
    want += expected_row(date, id);
  }
  rows.put_tail();
  rows.finish();
  EXPECT_EQ(page, want + std::string(table_tail));
}

TEST(IndexRow, RowTextGrowsToTwiceItsSizeButNotPastTheLimit) {
  struct growth_case {
    std::size_t first, then, limit, spare;
  };
  // From an empty text: room for `first` bytes, 10 of them written, then room
  // asked for `then` bytes in all within `limit`.
  const std::vector<growth_case> cases{
      {100, 120, SIZE_MAX, 190},  // doubled: 200 in all
      {100, 120, 150, 140},       // doubling would pass the limit: 150
      {100, 300, 150, 290},       // more than the limit was asked for: that much
      {100, 90, 150, 90},         // room enough already: no growth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    std::string text;
    row_text rows(text);
    rows.reserve(c.first, c.first);
    ASSERT_EQ(rows.spare(), c.first);
    rows.put("0123456789");
    rows.reserve(c.then, c.limit);
    EXPECT_EQ(rows.spare(), c.spare);
    rows.finish();
    EXPECT_EQ(text, "0123456789");
  }
}

}  // namespace
}  // namespace tolvek::store::detail
