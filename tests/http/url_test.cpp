#include "http/url.hpp"

#include "support/utf8.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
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

// A byte-at-a-time reading of the decoding rule, to hold the block decoders to.
std::string decoded_byte_by_byte(std::string_view in, bool plus_is_space) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_space && in[i] == '+' ? ' ' : in[i]);
    }
  }
  return out;
}

// Texts made of little but escapes, as a browser sends punctuation and every
// non-ASCII character: escapes and their digits fall across every block edge,
// next to malformed ones and "+", at every length around the block sizes.
TEST(Decoders, TextsOfEscapesMatchTheByteWiseReading) {
  static constexpr std::string_view pieces[] = {"%", "+", "4", "a", "F", "g", "%4", "%41", "%2B", "%c3%A9",
                                                "%%41", "%0D%0A", "x", "%E2%82%AC", "%4g", "%G1"};
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return seed >> 16;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const std::size_t length = next() % 300;
    while (in.size() < length) in.append(pieces[next() % std::size(pieces)]);
    SCOPED_TRACE(in);
    std::string form = decoded_byte_by_byte(in, true);
    text::make_valid_utf8(form);
    std::string segment = decoded_byte_by_byte(in, false);
    EXPECT_EQ(percent_decode(in, false), segment);
    text::make_valid_utf8(segment);
    EXPECT_EQ(path_segment(in), segment);
    EXPECT_EQ(form_component(in), form);
    const std::size_t lead = next() % 40;
    std::string text = std::string(lead, '&') + in;
    form_component_in_place(text, lead, in.size());
    EXPECT_EQ(text, form) << "in place after " << lead << " bytes";
  }
}

}  // namespace
}  // namespace tolvek::http
