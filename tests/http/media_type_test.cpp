/*
 * Checks the parser for Content-Type values, the lookup of a parameter, and the function that
 * takes only the part before the first semicolon. show() flattens a parse result into one line, so
 * that accepted and refused values share one table. The prefix function does not depend on a
 * successful parse: "a/b;c;d" has a prefix although its parameters lack values.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::http {
namespace {

// A parse result in one line: "type/subtype" then " name=[value]" per parameter,
// or "refused".
std::string show(const std::optional<media_type>& mt) {
  if (!mt) return "refused";
  std::string s = mt->type + "/" + mt->subtype;
  // The brackets make empty values and blanks inside a value visible, and repeated parameters
  // appear in their order.
  for (const auto& p : mt->parameters) s += " " + p.name + "=[" + p.value + "]";
  return s;
}

struct parse_case {
  std::string_view value;
  std::string_view expected;
};

TEST(MediaType, Parse) {
  // Type, subtype and parameter names come out in lower case, while values keep theirs. Blanks are
  // allowed around ";" and at both ends, but not around "/" or "=". Inside quotes a tab and bytes
  // from 80 up are accepted, other control characters are not. One bad parameter refuses the whole
  // value.
  const parse_case cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-Urlencoded; Charset=UTF-8", "application/x-www-form-urlencoded charset=[UTF-8]"},
      {" \ttext/plain \t", "text/plain"},
      {"text/plain;charset=utf-8", "text/plain charset=[utf-8]"},
      {"text/plain \t; \tcharset=utf-8 \t", "text/plain charset=[utf-8]"},
      {"text/plain; a=1; b=2", "text/plain a=[1] b=[2]"},
      {"text/plain; a=1; a=2", "text/plain a=[1] a=[2]"},
      // Empty parameters between semicolons are part of the syntax.
      {"text/plain;", "text/plain"},
      {"text/plain; ;; a=1 ;", "text/plain a=[1]"},
      // Quoted strings: quotes and backslashes go, the rest stays, letter case too.
      {R"(text/plain; charset="UTF-8")", "text/plain charset=[UTF-8]"},
      {R"(text/plain; a="x; y=\"z\"\\")", R"(text/plain a=[x; y="z"\])"},
      {R"(text/plain; a="")", "text/plain a=[]"},
      {"text/plain; a=\"\t \x80\"", "text/plain a=[\t \x80]"},
      {"a!#$%&'*+-.^_`|~0/b; n=!#$%&'*+-.^_`|~", "a!#$%&'*+-.^_`|~0/b n=[!#$%&'*+-.^_`|~]"},

      {"", "refused"},
      {"   ", "refused"},
      {"text", "refused"},
      {"text/", "refused"},
      {"/plain", "refused"},
      {"text /plain", "refused"},
      {"text/ plain", "refused"},
      {"text/plain/x", "refused"},
      {"te(xt/plain", "refused"},
      {"text/plain charset=utf-8", "refused"},
      {"text/plain; charset", "refused"},
      {"text/plain; charset=", "refused"},
      {"text/plain; =utf-8", "refused"},
      {"text/plain; charset =utf-8", "refused"},
      {"text/plain; charset= utf-8", "refused"},
      {"text/plain; charset=utf 8", "refused"},
      {"text/plain; charset=utf-8,x", "refused"},
      {R"(text/plain; a="unclosed)", "refused"},
      {R"(text/plain; a="ends in backslash\)", "refused"},
      {R"(text/plain; a="x"y)", "refused"},
      {"text/plain; a=\"\x01\"", "refused"},
      {"text/plain; a=\"\x7F\"", "refused"},
      {"text/plain\r\n", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(show(parse_media_type(c.value)), c.expected);
  }
}

TEST(MediaType, FirstOfRepeatedParameterCounts) {
  // Both spellings are the same parameter, so the second is hidden by the first, and the name
  // asked for may be in any case.
  const auto mt = parse_media_type("text/plain; CHARSET=latin1; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->parameter("charset"), "latin1");
  EXPECT_EQ(mt->parameter("Charset"), "latin1");
  // An absent parameter is nullopt, which keeps it apart from one with an empty quoted value.
  EXPECT_EQ(mt->parameter("q"), std::nullopt);
}

TEST(MediaType, Prefix) {
  // The prefix is trimmed but keeps its letter case, unlike the parsed type, so callers must
  // compare it without regard to case. With nothing before the semicolon it is empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {" \tApplication/X-WWW-Form-Urlencoded \t; charset=x", "Application/X-WWW-Form-Urlencoded"},
      {"a/b;c;d", "a/b"},
      {";a/b", ""},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [value, prefix] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(media_type_prefix(value), prefix);
  }
}

}  // namespace
}  // namespace tolvek::http
