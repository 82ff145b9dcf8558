// U+FFFD REPLACEMENT CHARACTER in UTF-8, for the results of decoders that put
// it where the bytes are no UTF-8. Header only: any test can use it.
//
//   EXPECT_EQ(text::make_valid_utf8("\xC0\xAF"), harness::replacement_chars(2));
#pragma once

#include <string>
#include <string_view>

namespace tolvek::harness {

inline constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

/// `n` replacement characters in a row.
[[nodiscard]] inline std::string replacement_chars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += replacement_char;
  return s;
}

}  // namespace tolvek::harness
