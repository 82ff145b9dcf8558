#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::http {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fffd;
  return s;
}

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
  struct {
    std::string (*decode)(std::string_view);
    std::string_view name;
    std::string_view in;
    std::string out;
  } const cases[] = {
      {routing_path, "routing", "/decrypt/%31%2F", "/decrypt/1%2F"},
      {routing_path, "routing", "/a+b%2B%25", "/a+b%2B%25"},
      {routing_path, "routing", "/%FF/\xC3", "/" + repeat_fffd(1) + "/" + repeat_fffd(1)},
      {path_segment, "segment", "a%2Fb", "a/b"},
      {path_segment, "segment", "a+b%2B", "a+b+"},
      {path_segment, "segment", "%FF", repeat_fffd(1)},
      {path_segment, "segment", "%C0%AF", repeat_fffd(2)},
      {path_segment, "segment", "%E2%82%AC", "\xE2\x82\xAC"},
      {form_component, "form", "a+b%21", "a b!"},
      {form_component, "form", "%2B+", "+ "},
      {form_component, "form", "++", "  "},
      {form_component, "form", "%2B%2b", "++"},
      {form_component, "form", "%FF+%", repeat_fffd(1) + " %"},
      {form_component, "form", "%E2+%82", repeat_fffd(1) + " " + repeat_fffd(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.in));
    EXPECT_EQ(c.decode(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvek::http
