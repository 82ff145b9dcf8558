#include "text/utf8.hpp"

#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::text {
namespace {

using harness::replacement_chars;

// g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
// operator+(const char*, std::string&&) below, a known false positive (GCC bug
// 105329); it points at the test's closing brace, so the suppression spans the test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(MakeValidUtf8, MaximalSubparts) {
  struct {
    std::string_view in;
    std::string out;
  } const cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Overlong forms: the lead byte cannot start them, so every byte is its own subpart.
      {"\xC0\xAF", replacement_chars(2)},
      {"\xC1\xBF", replacement_chars(2)},
      {"\xE0\x80\xAF", replacement_chars(3)},
      {"\xF0\x80\x80\xAF", replacement_chars(4)},
      // Surrogates and values above U+10FFFF.
      {"\xED\xA0\x80", replacement_chars(3)},
      {"\xED\xBF\xBF", replacement_chars(3)},
      {"\xF4\x90\x80\x80", replacement_chars(4)},
      {"\xF5\x80\x80\x80", replacement_chars(4)},
      // Truncated sequences are one subpart each.
      {"\xE2\x82", replacement_chars(1)},
      {"\xF0\x9D\x84", replacement_chars(1)},
      {"a\xF0\x9D", "a" + replacement_chars(1)},
      {"\xE2\x82x", replacement_chars(1) + "x"},
      {"\xE2\x28\xA1", replacement_chars(1) + "(" + replacement_chars(1)},
      {"\xC3\xC3\xA9", replacement_chars(1) + "\xC3\xA9"},
      {"\xF0\x9D\x84\xF0\x9D\x84\x9E", replacement_chars(1) + "\xF0\x9D\x84\x9E"},
      {"\x80", replacement_chars(1)},
      {"\x80\xBF", replacement_chars(2)},
      {"\xFF\xFE", replacement_chars(2)},
      {"ok\xC3", "ok" + replacement_chars(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string text(c.in);
    make_valid_utf8(text);
    EXPECT_EQ(text, c.out);
    // Valid exactly when the repair leaves the bytes alone.
    EXPECT_EQ(is_valid_utf8(c.in), c.out == c.in);
  }
}
#pragma GCC diagnostic pop

TEST(IsValidUtf8, LongTextsWithOneFaultAnywhere) {
  // Long enough for the validator's vector blocks; the fault moves across them.
  const std::string clean = std::string(100, 'a') + "\xC3\xA9" + std::string(100, 'b');
  ASSERT_TRUE(is_valid_utf8(clean));
  for (std::size_t at = 0; at < clean.size(); ++at) {
    std::string broken = clean;
    broken[at] = '\xFF';
    SCOPED_TRACE(at);
    EXPECT_FALSE(is_valid_utf8(broken));
  }
}

}  // namespace
}  // namespace tolvek::text
