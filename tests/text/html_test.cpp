#include "text/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::text {
namespace {

TEST(HtmlEscape, ReplacesTheFiveCharactersAndNothingElse) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"<>", "&lt;&gt;"},
      {"\"'", "&quot;&#39;"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      // Everything else stays, including other markup-looking and non-ASCII bytes.
      {"/=`\t\n\r{}%#;", "/=`\t\n\r{}%#;"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
      {std::string_view("a\0<b", 4), std::string_view("a\0&lt;b", 7)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(html_escaped(r.in), r.out);
    std::string appended = "kept:";
    append_html_escaped(appended, r.in);
    EXPECT_EQ(appended, "kept:" + std::string(r.out));
    std::string room(longest_html_reference * r.in.size(), '-');
    const char* end = write_html_escaped(room.data(), r.in);
    EXPECT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), r.out);
    EXPECT_EQ(has_html_special(r.in), r.in != r.out);
    EXPECT_EQ(html_escape_growth(r.in), r.out.size() - r.in.size());
  }
}

TEST(HtmlEscape, EveryByteValueHasItsReference) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string_view in(&c, 1);
    SCOPED_TRACE(b);
    const std::string out = html_escaped(in);
    switch (c) {
      case '&': EXPECT_EQ(out, "&amp;"); break;
      case '<': EXPECT_EQ(out, "&lt;"); break;
      case '>': EXPECT_EQ(out, "&gt;"); break;
      case '"': EXPECT_EQ(out, "&quot;"); break;
      case '\'': EXPECT_EQ(out, "&#39;"); break;
      default: EXPECT_EQ(out, in);
    }
    EXPECT_LE(out.size(), longest_html_reference);
  }
}

// The scan goes sixteen bytes at a time and ends on a block that overlaps the
// one before it: a special byte must be found at every place, first one first,
// in texts on both sides of those block edges.
TEST(FindHtmlSpecial, FindsTheFirstAtEveryOffset) {
  for (std::size_t size = 0; size <= 50; ++size) {
    const std::string plain(size, 'x');
    EXPECT_EQ(find_html_special(plain), size) << size;
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", at " << at);
      std::string one = plain;
      one[at] = '<';
      EXPECT_EQ(find_html_special(one), at);
      // A second special later on leaves the first the answer.
      if (at + 1 < size) {
        one[size - 1] = '\'';
        EXPECT_EQ(find_html_special(one), at);
      }
    }
  }
}

TEST(FindHtmlSpecial, LooksNoFurtherThanTheText) {
  // The special bytes after the view's end are not its bytes.
  const std::string text = std::string(40, 'x') + "<<<<";
  for (std::size_t size = 0; size <= 40; ++size) {
    EXPECT_EQ(find_html_special(std::string_view(text.data(), size)), size) << size;
  }
}

}  // namespace
}  // namespace tolvek::text
