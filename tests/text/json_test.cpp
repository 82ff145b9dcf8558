#include "text/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvek::text {
namespace {

TEST(IsJsonSpecial, QuoteBackslashAndControlsOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_json_special(c), b < 0x20 || c == '"' || c == '\\') << b;
  }
}

// Sixteen bytes at a time, then a last block that overlaps the one before: the
// first special byte must be found at every place, in texts on both sides of
// the block edges, and nothing past `end` may count.
TEST(FindJsonSpecial, FindsTheFirstAtEveryOffsetAndNothingPastTheEnd) {
  for (const char special : {'"', '\\', '\n', '\x1F', '\0'}) {
    for (std::size_t size = 0; size <= 50; ++size) {
      std::string text(size, 'x');
      text += "\"\\\n";  // past the end of what is searched
      const char* const begin = text.data();
      const char* const end = begin + size;
      EXPECT_EQ(find_json_special(begin, end), end) << size;
      for (std::size_t at = 0; at < size; ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << int{special} << ", size " << size << ", at " << at);
        std::string one = text;
        one[at] = special;
        if (at + 1 < size) one[size - 1] = '"';
        EXPECT_EQ(find_json_special(one.data(), one.data() + size), one.data() + at);
      }
    }
  }
  // Bytes above 0x7F are no controls, whatever their sign as char.
  const std::string high = std::string(20, '\x80') + "\xFF\xC3\xA9";
  EXPECT_EQ(find_json_special(high.data(), high.data() + high.size()), high.data() + high.size());
}

}  // namespace
}  // namespace tolvek::text
