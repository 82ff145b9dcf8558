#include "store/paged_table.hpp"

#include "store/detail/collectors.hpp"
#include "store/detail/whole_reads.hpp"

#include "support/index_table.hpp"
#include "support/service_texts.hpp"
#include "support/store_lines.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace tolvek::store {
namespace {

namespace fs = std::filesystem;
using harness::line_of;

const std::string before = "<!DOCTYPE html><html><body>";
const std::string after(harness::index_page_end);

std::string rows_of(std::size_t count, std::size_t crypt_bytes = 20) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "n";
    name += std::to_string(i);
    text += line_of({name, std::string(crypt_bytes, 'Q'), "05/03/2024@14:07:09", 1000 + i * 7919});
  }
  return text;
}

/// The whole page: the kept part and every piece of the rest, or the first failure.
std::expected<std::string, store_error> whole(paged_table& paged, std::size_t* pieces = nullptr) {
  std::string page = paged.page;
  if (!paged.rest) return page;
  const std::size_t counted = paged.rest->size();
  std::size_t made = 0;
  for (;;) {
    auto piece = paged.rest->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    made += piece->size();
    if (pieces != nullptr) ++*pieces;
    page += *piece;
  }
  EXPECT_EQ(made, counted) << "the rest made other than the bytes it counted";
  return page;
}

class PagedTableTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path store() const { return root_ / "posts.json"; }
  void put(const std::string& bytes) const {
    std::ofstream out(store(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  /// Dates the last change back, so an unfinished last line fails as a bad line.
  void settle() const { ASSERT_TRUE(harness::date_change(store(), -10)); }

  harness::temp_dir dir_;
  const fs::path root_ = dir_.path();
};

// Every store, kept in full or in part down to nothing, gives the bytes of the
// page built whole.
TEST_F(PagedTableTest, AnyKeptSizeGivesThePageBuiltWhole) {
  struct store_case {
    const char* what;
    std::string text;
    bool settled = true;
  };
  const std::string escaped = line_of({"a", "QUJD", "<b>&\"x'", 1}) + line_of({"b", "QUJD", "&&&&&&&&", 2});
  const std::vector<store_case> stores = {
      {"empty", ""},
      {"one row", line_of({"Ann", "QUJD", "05/03/2024@14:07:09", 42})},
      {"dates to escape", escaped + rows_of(30) + escaped},
      {"CR LF endings, last line without its line feed",
       "{\"name\":\"a\",\"crypt\":\"x\",\"date\":\"d1\",\"id\":1}\r\n"
       "{\"name\":\"b\",\"crypt\":\"x\",\"date\":\"d2\",\"id\":2}\r\n"
       "{\"name\":\"c\",\"crypt\":\"x\",\"date\":\"d3\",\"id\":3}"},
      {"lines for the general reader",
       "{ \"id\" : 7 , \"date\" : \"d\\u0041\", \"crypt\": \"x\", \"name\": \"\\u00e9\", \"extra\": [1] }\n" + rows_of(5) +
           "[\"n\", \"c\", \"<d>\", 18446744073709551615]\n"},
      {"lines longer than a window", rows_of(3, 300 * 1024) + rows_of(40) + rows_of(1, 200 * 1024)},
      {"many rows", rows_of(20000)},
      {"a fresh unfinished last line, left out", rows_of(50) + "{\"name\":\"x\",\"crypt\":\"Q", false},
  };
  const std::size_t keeps[] = {0, 64, 200, 1000, 64 * 1024, SIZE_MAX};
  for (const auto& s : stores) {
    SCOPED_TRACE(s.what);
    put(s.text);
    if (s.settled) settle();
    auto built = append_posts_table(before, store());
    ASSERT_TRUE(built) << built.error().description;
    const std::string expected = *built + after;
    for (const std::size_t keep : keeps) {
      SCOPED_TRACE("keep " + std::to_string(keep));
      auto paged = page_posts_table(before, after, keep, store());
      ASSERT_TRUE(paged) << paged.error().description;
      if (expected.size() <= keep) {
        EXPECT_EQ(paged->rest, nullptr) << "a page that fits is kept whole";
      } else if (!s.text.empty()) {
        ASSERT_NE(paged->rest, nullptr);
        EXPECT_LE(paged->page.size(), std::max(keep, before.size() + 62));
      }
      auto page = whole(*paged);
      ASSERT_TRUE(page) << page.error().description;
      EXPECT_EQ(*page, expected);
    }
  }
}

// Rows are written many bytes at a time from the date's and the id's own bytes:
// every writer of the table is held to rows written out here byte by byte, for
// dates of each length around those loads with each escaped byte at each
// place, and ids of each length from 1 to 20 digits.
TEST_F(PagedTableTest, EveryWriterGivesTheRowOfEachDateAndIdLength) {
  // 7, 12, 123, ... up to 19 digits, then the largest id, of 20.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 7, ten = 10; ids.size() < 19; ten *= 10) {
    ids.push_back(id);
    id = ten + ids.size();
  }
  ids.push_back(UINT64_MAX);
  std::string text;
  std::string rows;
  std::size_t next_id = 0;
  const auto add = [&](const std::string& date) {
    const std::uint64_t id = ids[next_id++ % ids.size()];
    text += line_of({"n", "QUJD", date, id});
    harness::append_index_row(rows, harness::escaped_cell(date), id);
  };
  const std::string plain = "05/03/2024@14:07:09 05/03/2024@14:07:09 05/03/2024@14:07:09";
  for (const std::size_t length : {0, 1, 7, 15, 16, 17, 19, 20, 31, 32, 33, 48}) {
    const std::string date = plain.substr(0, length);
    add(date);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : std::string_view("&<>\"'")) {
        std::string marked = date;
        marked[at] = special;
        add(marked);
      }
    }
  }
  put(text);
  const std::string head(detail::table_head);
  const std::string table = head + rows + "</table>";
  ASSERT_EQ(ids.back(), UINT64_MAX);
  ASSERT_EQ(std::to_string(ids[18]).size(), 19u);

  auto all = get_all_posts(store());
  ASSERT_TRUE(all) << all.error().description;
  EXPECT_EQ(all->table, table);
  EXPECT_EQ(get_posts_table(store()).value_or(""), table);
  EXPECT_EQ(append_posts_table(before, store()).value_or(""), before + table);
  // Kept whole, and kept in part with the rest made from the file.
  for (const std::size_t keep : {SIZE_MAX, std::size_t{4096}}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    auto paged = page_posts_table(before, after, keep, store());
    ASSERT_TRUE(paged) << paged.error().description;
    auto page = whole(*paged);
    ASSERT_TRUE(page) << page.error().description;
    EXPECT_EQ(*page, before + table + after);
  }
}

TEST_F(PagedTableTest, ARestOfManyRowsComesInPiecesOfBoundedMemory) {
  put(rows_of(100000));
  auto paged = page_posts_table(before, after, 1 << 20, store());
  ASSERT_TRUE(paged && paged->rest);
  // The string's own growth must not take it past what it may keep.
  EXPECT_LE(paged->page.capacity(), std::size_t{1} << 20);
  EXPECT_LE(paged->rest->held_bytes(), std::size_t{1} << 20);
  std::size_t pieces = 0;
  auto page = whole(*paged, &pieces);
  ASSERT_TRUE(page);
  EXPECT_GT(pieces, 10u);
  EXPECT_LE(paged->rest->held_bytes(), std::size_t{1} << 20);
  EXPECT_EQ(*page, *append_posts_table(before, store()) + after);
}

// The pass checks every line before any part of the page is given, the rows it
// does not keep as much as those it does.
TEST_F(PagedTableTest, ABadLineAnywhereFailsBeforeAnyPart) {
  struct fault_case {
    const char* what;
    std::string text;
  };
  const std::vector<fault_case> faults = {
      {"bad line among the kept rows", rows_of(2) + "{\"name\":1}\n" + rows_of(3000)},
      {"bad line after the kept rows", rows_of(3000) + "{\"name\":\"a\"}\n" + rows_of(2)},
      {"blank line at the end", rows_of(3000) + "\n"},
      {"not UTF-8 after the kept rows", rows_of(3000) + "{\"name\":\"\xff\",\"crypt\":\"\",\"date\":\"\",\"id\":1}\n"},
      {"a settled unfinished last line", rows_of(3000) + "{\"name\":\"x\",\"crypt\":\"Q"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    put(f.text);
    settle();
    const auto built = append_posts_table(before, store());
    ASSERT_FALSE(built);
    const auto paged = page_posts_table(before, after, 4096, store());
    ASSERT_FALSE(paged);
    EXPECT_EQ(paged.error().description, built.error().description);
    EXPECT_EQ(paged.error().line, built.error().line);
  }
}

TEST_F(PagedTableTest, LinesAppendedWhileTheRestIsMadeAreLeftForTheNextPage) {
  put(rows_of(3000));
  const std::string expected = *append_posts_table(before, store()) + after;
  auto paged = page_posts_table(before, after, 4096, store());
  ASSERT_TRUE(paged && paged->rest);
  ASSERT_TRUE(append_post({"late", "QUJD", "06/03/2024@10:00:00", 99}, store()));
  auto page = whole(*paged);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, expected);
}

// The file is only ever appended to; one changed in place under a page being
// sent must break the page off rather than give other bytes than it counted.
TEST_F(PagedTableTest, AFileChangedInPlaceBreaksTheRestOff) {
  struct change_case {
    const char* what;
    std::function<void(int fd)> change;
  };
  const std::vector<change_case> changes = {
      {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 50000), 0); }},
      {"a line made bad", [](int fd) { ASSERT_EQ(::pwrite(fd, "XXXX", 4, 150000), 4); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    put(rows_of(4000));
    auto paged = page_posts_table(before, after, 4096, store());
    ASSERT_TRUE(paged && paged->rest);
    const int fd = ::open(store().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    c.change(fd);
    ::close(fd);
    const auto page = whole(*paged);
    EXPECT_FALSE(page) << "the rest gave a page of " << page->size() << " bytes";
  }
}

}  // namespace
}  // namespace tolvek::store
