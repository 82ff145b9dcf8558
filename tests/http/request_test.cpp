/*
 * Pins down header lookup on a request built from Beast fields. Names match in any case, and the
 * first field of a name wins. header returns the raw value or nullopt, while header_text also
 * refuses bytes outside header text and tells a missing field from an unreadable one.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvek::http {
namespace {

// The row with a NUL passes its length, 3; built from the bare literal, the view would stop at the
// NUL and hold "a", which is text.
TEST(IsHeaderText, TabAndVisibleAsciiOnly) {
  struct {
    std::string_view value;
    bool text;
  } const cases[] = {
      {"", true},
      {"curl/8.5.0", true},
      {" \t~!", true},
      {"a\x1F", false},
      {"a\x7F", false},
      {"caf\xC3\xA9", false},
      {"\x80", false},
      {"a\r\nb", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(is_header_text(c.value), c.text);
  }
}

TEST(Request, LooksUpAnyCaseAndTakesTheFirst) {
  boost::beast::http::fields fields;
  fields.insert("X-Other", "x");
  fields.insert("HOST", "first.example");
  fields.insert("User-Agent", "Wget/1.21");
  // insert adds a second field of the same name, where set would have replaced "HOST".
  fields.insert("host", "second.example");
  const request req(fields);

  for (const std::string_view name : {"host", "Host", "HOST", "hOsT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(req.header(name), "first.example");
    EXPECT_EQ(req.header_text(name), "first.example");
  }
  EXPECT_EQ(req.header("user-agent"), "Wget/1.21");
  EXPECT_EQ(req.header("accept"), std::nullopt);
  EXPECT_EQ(req.header_text("accept"), std::unexpected(header_error::missing));
}

TEST(Request, HeaderTextRefusesBytesOutsideText) {
  boost::beast::http::fields fields;
  fields.insert("User-Agent", "curl\xC3\xA9");
  fields.insert("User-Agent", "curl/8");
  fields.insert("Host", "");
  const request req(fields);

  // Only the first field counts, even when a later one would be readable.
  EXPECT_EQ(req.header("user-agent"), "curl\xC3\xA9");
  EXPECT_EQ(req.header_text("user-agent"), std::unexpected(header_error::not_text));
  // An empty value is present and readable, so it gives "" and not header_error::missing.
  EXPECT_EQ(req.header_text("host"), "");
}

}  // namespace
}  // namespace tolvek::http
