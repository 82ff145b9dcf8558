#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::text {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fffd;
  return s;
}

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
      {"\xC0\xAF", repeat_fffd(2)},
      {"\xC1\xBF", repeat_fffd(2)},
      {"\xE0\x80\xAF", repeat_fffd(3)},
      {"\xF0\x80\x80\xAF", repeat_fffd(4)},
      // Surrogates and values above U+10FFFF.
      {"\xED\xA0\x80", repeat_fffd(3)},
      {"\xED\xBF\xBF", repeat_fffd(3)},
      {"\xF4\x90\x80\x80", repeat_fffd(4)},
      {"\xF5\x80\x80\x80", repeat_fffd(4)},
      // Truncated sequences are one subpart each.
      {"\xE2\x82", repeat_fffd(1)},
      {"\xF0\x9D\x84", repeat_fffd(1)},
      {"a\xF0\x9D", "a" + repeat_fffd(1)},
      {"\xE2\x82x", repeat_fffd(1) + "x"},
      {"\xE2\x28\xA1", repeat_fffd(1) + "(" + repeat_fffd(1)},
      {"\xC3\xC3\xA9", repeat_fffd(1) + "\xC3\xA9"},
      {"\xF0\x9D\x84\xF0\x9D\x84\x9E", repeat_fffd(1) + "\xF0\x9D\x84\x9E"},
      {"\x80", repeat_fffd(1)},
      {"\x80\xBF", repeat_fffd(2)},
      {"\xFF\xFE", repeat_fffd(2)},
      {"ok\xC3", "ok" + repeat_fffd(1)},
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
