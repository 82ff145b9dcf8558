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

}  // namespace
}  // namespace tolvek::http
