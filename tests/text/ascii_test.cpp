#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvek::text {
namespace {

TEST(Iequals, FoldsAsciiLettersOnly) {
  struct {
    std::string_view a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},
      {"chunked", "CHUNKED", true},
      {"Application/X-WWW-Form-Urlencoded", "application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencode", "application/x-www-form-urlencoded", false},
      {"gzip ", "gzip", false},
      // Only A-Z fold: 0xC1 is no "A" in another case, "[" (0x5B) no "{" (0x7B),
      // "@" (0x40) no "`" (0x60).
      {"\xC1", "a", false},
      {"\xE1", "\xC1", false},
      {"[", "{", false},
      {"@", "`", false},
      {"Z", "z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" ~ \"" << c.b << '"');
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
  EXPECT_EQ(ascii_lowered("MiXeD-\xC1[Z]"), "mixed-\xC1[z]");
}

TEST(Trim, OwsAndAsciiWhitespace) {
  struct {
    std::string_view in, ows, whitespace;
  } const cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"\t gzip \t", "gzip", "gzip"},
      {"a b", "a b", "a b"},
      // Line feed, form feed and carriage return are white space to the WHATWG only.
      {"\n\f\r latin1 \r\n", "\n\f\r latin1 \r\n", "latin1"},
      {" \n x", "\n x", "x"},
      // Vertical tab and NUL are neither.
      {"\v x \v", "\v x \v", "\v x \v"},
      {std::string_view(" \0 ", 3), std::string_view("\0", 1), std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_ows(c.in), c.ows);
    EXPECT_EQ(trim_ascii_whitespace(c.in), c.whitespace);
  }
}

}  // namespace
}  // namespace tolvek::text
