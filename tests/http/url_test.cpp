#include "http/url.hpp"

#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::http {
namespace {

using harness::replacement_chars;

TEST(PercentDecode, BothModes) {
  struct {
    std::string_view in;
    std::string_view kept;  // keep_reserved
    std::string_view full;
  } const cases[] = {
      {"", "", ""},
      {"plain+text", "plain+text", "plain+text"},
      {"a%41b%62", "aAbb", "aAbb"},
      {"%2F%2f%25%2B%2b", "%2F%2f%25%2B%2b", "//%++"},
      {"%2525", "%2525", "%25"},
      {"%C3%a9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
      {"%FF", "\xFF", "\xFF"},
      // Malformed escapes stay; the scan goes on after the "%".
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"abc%2", "abc%2", "abc%2"},
      {"%4g%g4", "%4g%g4", "%4g%g4"},
      {"%%41", "%A", "%A"},
      {"%41%", "A%", "A%"},
      {"%%2F", "%%2F", "%/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, true), c.kept);
    EXPECT_EQ(percent_decode(c.in, false), c.full);
  }
}

TEST(Decoders, PathAndForm) {
  // g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
  // operator+(const char*, std::string&&) in these rows, a known false
  // positive (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  struct {
    std::string (*decode)(std::string_view);
    std::string_view name;
    std::string_view in;
    std::string out;
  } const cases[] = {
      {routing_path, "routing", "/decrypt/%31%2F", "/decrypt/1%2F"},
      {routing_path, "routing", "/a+b%2B%25", "/a+b%2B%25"},
      {routing_path, "routing", "/%FF/\xC3", "/" + replacement_chars(1) + "/" + replacement_chars(1)},
      {path_segment, "segment", "a%2Fb", "a/b"},
      {path_segment, "segment", "a+b%2B", "a+b+"},
      {path_segment, "segment", "%FF", replacement_chars(1)},
      {path_segment, "segment", "%C0%AF", replacement_chars(2)},
      {path_segment, "segment", "%E2%82%AC", "\xE2\x82\xAC"},
      {form_component, "form", "a+b%21", "a b!"},
      {form_component, "form", "%2B+", "+ "},
      {form_component, "form", "++", "  "},
      {form_component, "form", "%2B%2b", "++"},
      {form_component, "form", "%FF+%", replacement_chars(1) + " %"},
      {form_component, "form", "%E2+%82", replacement_chars(1) + " " + replacement_chars(1)},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.in));
    EXPECT_EQ(c.decode(c.in), c.out);
  }
}

// Long runs are copied in blocks; an escape, a "+" or a cut-off escape at any
// offset of a run, across the block edges and at the very end, decodes as it
// would in a short text. Decoding in place, the output trails the input by the
// length of what came before, less than a block in some rows.
TEST(Decoders, EscapesAtEveryOffsetOfALongRun) {
  struct {
    std::string_view piece;
    std::string_view form;  // form_component
    std::string_view full;  // percent_decode, full
    std::string_view kept;  // percent_decode, keep_reserved
  } const pieces[] = {
      {"%41", "A", "A", "A"},
      {"+", " ", "+", "+"},
      {"%2B+", "+ ", "++", "%2B+"},
      {"%2f", "/", "/", "%2f"},
      {"%4", "%4", "%4", "%4"},
      {"%", "%", "%", "%"},
      {"%%41", "%A", "%A", "%A"},
      {"%41%42%43%44%45%46%47%48%49", "ABCDEFGHI", "ABCDEFGHI", "ABCDEFGHI"},
  };
  for (const auto& p : pieces) {
    for (std::size_t before = 0; before <= 140; ++before) {
      for (const std::size_t after : {0, 1, 2, 7, 15, 16, 17, 63, 64, 65}) {
        const std::string a(before, 'x');
        const std::string b(after, 'y');
        const std::string in = a + std::string(p.piece) + b;
        SCOPED_TRACE(std::string(p.piece) + " after " + std::to_string(before) + " bytes, then " +
                     std::to_string(after));
        EXPECT_EQ(form_component(in), a + std::string(p.form) + b);
        EXPECT_EQ(percent_decode(in, false), a + std::string(p.full) + b);
        EXPECT_EQ(percent_decode(in, true), a + std::string(p.kept) + b);
        for (const std::size_t lead : {0, 1, 8, 15, 16, 19}) {
          std::string text = std::string(lead, '&') + in;
          form_component_in_place(text, lead, in.size());
          EXPECT_EQ(text, a + std::string(p.form) + b) << "in place after " << lead << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvek::http
