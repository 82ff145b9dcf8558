/*
 * Sends methods and request targets through application::route and compares each outcome as one
 * line of text. describe turns the route_result into that line, and cannot_parse spells out the
 * refusal of an id that is no u64. The first table covers which method and path shape lead to the
 * index, submit and view routes; the second covers how the id and password are decoded once the
 * shape has matched. parse_u64 is then tested alone, on segments that are already decoded.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace tolvek::http {
namespace {

using boost::beast::http::verb;

// Joins several lambdas into one visitor by inheriting from them. The using line brings their call
// operators into one overload set; without it, a call would be ambiguous between the bases.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// One line per outcome: "index", "submit", "view <id> <password>", or the
// refusal as "<status>" plus " [<content type>] <body>" when it has them.
std::string describe(const route_result& r) {
  // There is no catch-all lambda, so an alternative added to route_result fails to compile here
  // until it gets a line of its own.
  return std::visit(overloaded{
                        [](const route_index&) { return std::string("index"); },
                        [](const route_submit&) { return std::string("submit"); },
                        [](const route_view& v) { return "view " + std::to_string(v.givenid) + " " + v.password; },
                        [](const route_refused& f) {
                          std::string s = std::to_string(f.refusal.status);
                          if (!f.refusal.content_type.empty()) s += " [" + std::string(f.refusal.content_type) + "]";
                          if (!f.refusal.body.empty()) s += " " + f.refusal.body;
                          return s;
                        },
                    },
                    r);
}

// Takes the segment as the message shows it, already escaped: for the target part a%22b%5C the row
// passes a\"b\\, with a backslash before the quote and before the backslash.
std::string cannot_parse(std::string_view quoted_inner) {
  return "404 [text/plain; charset=utf-8] can not parse \"" + std::string(quoted_inner) + "\" to a u64";
}

struct route_case {
  verb method;
  std::string_view target;
  // Owns its text, because cannot_parse returns a temporary that a string_view would outlive.
  std::string expected;
};

// Path shape and method are settled before the id is read: "/decrypt/abc/pw/" has a segment too
// many and gives a bare 404, not the message about a bad id. HEAD is not treated as GET, and the
// query is cut off before matching.
TEST(Route, MethodAndPath) {
  const route_case cases[] = {
      {verb::get, "/", "index"},
      {verb::post, "/", "submit"},
      {verb::get, "/?a=b", "index"},
      {verb::post, "/?x", "submit"},
      {verb::head, "/", "404"},
      {verb::put, "/", "404"},
      {verb::delete_, "/", "404"},
      {verb::options, "*", "404"},
      {verb::get, "", "404"},
      {verb::get, "//", "404"},
      {verb::get, "/index.html", "404"},
      {verb::get, "/decrypt/12/pw", "view 12 pw"},
      {verb::head, "/decrypt/12/pw", "404"},
      {verb::post, "/decrypt/12/pw", "404"},
      // A bad id behind the wrong method is never extracted.
      {verb::post, "/decrypt/abc/pw", "404"},
      {verb::get, "/decrypt/12/pw/", "404"},
      {verb::get, "/decrypt/12", "404"},
      {verb::get, "/decrypt/12/", "404"},
      {verb::get, "/decrypt//pw", "404"},
      {verb::get, "/decrypt/", "404"},
      {verb::get, "/decrypt", "404"},
      {verb::get, "//decrypt/12/pw", "404"},
      {verb::get, "/decrypt//12/pw", "404"},
      {verb::get, "/decrypt/12//pw", "404"},
      {verb::get, "/Decrypt/12/pw", "404"},
      {verb::get, "/DECRYPT/12/pw", "404"},
      {verb::get, "/decrypt/abc/pw/", "404"},
      // The routing decode applies to the whole path, prefix included.
      {verb::get, "/%64ecrypt/12/pw", "view 12 pw"},
      {verb::get, "/%44ecrypt/12/pw", "404"},
      {verb::get, "%2F", "404"},
      {verb::get, "/decrypt%2F12/pw", "404"},
      {verb::get, "/decrypt%2f12/pw", "404"},
      // Absolute form: scheme and authority are not part of the path.
      {verb::get, "http://example.com/decrypt/12/pw?q", "view 12 pw"},
      {verb::get, "http://example.com", "index"},
      {verb::get, "http://example.com/", "index"},
      {verb::post, "http://example.com/?q", "submit"},
      {verb::get, "example.com/", "404"},
  };
  // The handlers stay at their defaults, as the rows look only at the route_result that route
  // returns.
  const application app{handlers{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + std::string(c.target));
    EXPECT_EQ(describe(app.route(c.method, c.target)), c.expected);
  }
}

// Decoding takes two passes. The first leaves %2F, %2B and %25 alone, so "a%2Fb%2fc" remains one
// segment when the path is split; the second, on the segment, makes it "a/b/c". In "%%32%35" the
// first pass keeps the lone "%" and turns the rest into "25", and the second reads the resulting
// "%25" as "%". The id goes the same way: "%2B12" becomes "+12" and parses as 12.
TEST(Route, PostViewParameters) {
  // Bytes that are not valid UTF-8 become U+FFFD: one for %FF or a cut-off sequence, three for the
  // encoded surrogate %ED%A0%80. In the refusal message quotes, backslashes and control characters
  // are escaped, while other text such as the Arabic digit \xD9\xA1 is quoted as it is, though it
  // does not count as a digit.
  const route_case cases[] = {
      {verb::get, "/decrypt/18446744073709551615/pw", "view 18446744073709551615 pw"},
      {verb::get, "/decrypt/0/pw", "view 0 pw"},
      {verb::get, "/decrypt/000012/pw", "view 12 pw"},
      {verb::get, "/decrypt/+12/pw", "view 12 pw"},
      {verb::get, "/decrypt/%31%32/pw", "view 12 pw"},
      {verb::get, "/decrypt/%2B12/pw", "view 12 pw"},
      {verb::get, "/decrypt/12/a%2Fb%2fc", "view 12 a/b/c"},
      {verb::get, "/decrypt/12/a+b", "view 12 a+b"},
      {verb::get, "/decrypt/12/%2B", "view 12 +"},
      {verb::get, "/decrypt/12/a%20b", "view 12 a b"},
      {verb::get, "/decrypt/12/pw?x=1/2", "view 12 pw"},
      {verb::get, "/decrypt/12/pw%3Fx", "view 12 pw?x"},
      {verb::get, "/decrypt/12/?x", "404"},
      // %25 is decoded once only: it yields "%", not a second escape.
      {verb::get, "/decrypt/12/%2541", "view 12 %41"},
      {verb::get, "/decrypt/12/100%", "view 12 100%"},
      {verb::get, "/decrypt/12/%zz%4", "view 12 %zz%4"},
      {verb::get, "/decrypt/12/%C3%A9", "view 12 \xC3\xA9"},
      {verb::get, "/decrypt/12/\xC3\xA9", "view 12 \xC3\xA9"},
      {verb::get, "/decrypt/12/%FF", "view 12 \xEF\xBF\xBD"},
      {verb::get, "/decrypt/12/a\xC3", "view 12 a\xEF\xBF\xBD"},
      {verb::get, "/decrypt/12/%ED%A0%80", "view 12 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // The segments are decoded from the routing-decoded path, so an escape
      // that the routing decode assembles ("%" then "25") is decoded as well.
      {verb::get, "/decrypt/12/%%32%35", "view 12 %"},

      {verb::get, "/decrypt/abc/pw", cannot_parse("abc")},
      {verb::get, "/decrypt/18446744073709551616/pw", cannot_parse("18446744073709551616")},
      {verb::get, "/decrypt/99999999999999999999/pw", cannot_parse("99999999999999999999")},
      {verb::get, "/decrypt/184467440737095516150/pw", cannot_parse("184467440737095516150")},
      {verb::get, "/decrypt/-1/pw", cannot_parse("-1")},
      {verb::get, "/decrypt/+/pw", cannot_parse("+")},
      {verb::get, "/decrypt/++1/pw", cannot_parse("++1")},
      {verb::get, "/decrypt/1a/pw", cannot_parse("1a")},
      {verb::get, "/decrypt/0x1/pw", cannot_parse("0x1")},
      {verb::get, "/decrypt/%201/pw", cannot_parse(" 1")},
      {verb::get, "/decrypt/1%20/pw", cannot_parse("1 ")},
      {verb::get, "/decrypt/\xD9\xA1/pw", cannot_parse("\xD9\xA1")},
      // The quoted segment is the routing-decoded one: %2F, %2B and %25 stay as written.
      {verb::get, "/decrypt/1%2F2/x", cannot_parse("1%2F2")},
      {verb::get, "/decrypt/%2B%2b1/x", cannot_parse("%2B%2b1")},
      {verb::get, "/decrypt/%2531/x", cannot_parse("%2531")},
      {verb::get, "/decrypt/%FF/x", cannot_parse("\xEF\xBF\xBD")},
      {verb::get, "/decrypt/a%22b%5C/x", cannot_parse("a\\\"b\\\\")},
      {verb::get, "/decrypt/%09%0A%0D%00%1B%7F/x", cannot_parse("\\t\\n\\r\\u{00}\\u{1b}\\u{7f}")},
  };
  const application app{handlers{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(describe(app.route(c.method, c.target)), c.expected);
  }
}

// One leading "+" is allowed, "-" is not, even for "-0". Leading zeros don't count towards
// overflow, so the 22-character row still gives the maximum. Of the two rows just past it, reading
// digit by digit, ...616 goes over when the last digit is added and ...620 already when
// multiplying by ten.
TEST(ParseU64, DecodedSegments) {
  struct {
    std::string_view in;
    // nullopt stands for malformed text and for overflow alike; the result does not tell them
    // apart.
    std::optional<std::uint64_t> out;
  } const cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"0018446744073709551615", 18446744073709551615ULL},
      {"18446744073709551610", 18446744073709551610ULL},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-0", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1/2", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  // The last row passes its length, 2, so the NUL is part of the input and must be refused; as a
  // bare literal it would be "1" and parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_u64(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvek::http
