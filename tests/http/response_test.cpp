/*
 * Compares response heads and HTTP dates with exact text. append_head gets a fixed date here, so
 * its output can be checked byte for byte, and the date functions are tested on their own. Those
 * are held against known instants, then against the C library over five centuries, and last
 * against the running clock.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace tolvek::http {
namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(AppendHead, ExactBytes) {
  struct {
    answer a;
    // Passed apart from the answer's own body, and content-length follows this value: the 413 row
    // has the 9-byte body "too large" but announces 1024000.
    std::size_t body_size;
    // Major version times ten plus minor, as in Beast: 11 is written as HTTP/1.1 and 10 as
    // HTTP/1.0.
    unsigned version;
    connection_header conn;
    std::string_view head;
  } const cases[] = {
      {answer{200, "hello", {}}, 5, 11, connection_header::none,
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {answer{200, {}, {}}, 0, 10, connection_header::none,
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {answer{404, {}, {}}, 0, 10, connection_header::keep_alive,
       "HTTP/1.0 404 Not Found\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "connection: keep-alive\r\n\r\n"},
      {text_answer(404, "can not parse \"abc\" to a u64"), 30, 11, connection_header::close,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 30\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "connection: close\r\ncontent-type: text/plain; charset=utf-8\r\n\r\n"},
      {text_answer(413, "too large"), 1024000, 11, connection_header::none,
       "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 1024000\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "content-type: text/plain; charset=utf-8\r\n\r\n"},
      {answer{599, {}, {}}, 18446744073709551615ULL, 11, connection_header::none,
       "HTTP/1.1 599 \r\ncontent-length: 18446744073709551615\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
  };
  // A status without a known phrase, 599, still gets the space after its code, as the status line
  // requires. Its size is the largest 64-bit value, so all 20 digits must come out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string out;
    append_head(out, c.a, c.body_size, c.version, c.conn, date);
    EXPECT_EQ(out, c.head);
  }
}

// append_head must add to the string and not clear it, so that a head can follow bytes still
// waiting in the same buffer.
TEST(AppendHead, KeepsWhatIsAlreadyInTheBuffer) {
  std::string out = "HTTP/1.1 100 Continue\r\n\r\n";
  append_head(out, answer{200, {}, {}}, 2, 11, connection_header::none, date);
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\ndate: " + std::string(date) +
                     "\r\n\r\n");
}

TEST(ReasonPhrase, StatusesTheServiceSends) {
  struct {
    unsigned status;
    std::string_view reason;
  } const cases[] = {
      {100, "Continue"},        {200, "OK"},
      {400, "Bad Request"},     {404, "Not Found"},
      {408, "Request Timeout"}, {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {299, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.reason);
  }
}

// The rows sit on calendar edges: 2000 is a leap year and has a 29 February, 2100 is not, and
// 2147483648 is one second past what a signed 32-bit time holds.
TEST(ImfFixdate, KnownInstants) {
  struct {
    std::time_t t;
    std::string_view text;
  } const cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4107585600, "Mon, 01 Mar 2100 12:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Outside the four-digit years the time is clamped.
      {-1, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(imf_fixdate(c.t), c.text);
  }
}

// The C library in its default "C" locale serves as the reference for a sweep
// through the calendar: every weekday, month and leap rule from 1970 to 2500.
TEST(ImfFixdate, MatchesTheCLibrary) {
  // 3 days, 1 hour, 1 minute and 11 seconds: weekday and time of day both shift at each step, and
  // the sweep stays near 63,600 dates. The bound 16725225600 is the first second of 2500 and is
  // itself left out.
  constexpr std::int64_t step = 86400 * 3 + 3671;
  for (std::int64_t s = 0; s < 16725225600; s += step) {
    const auto t = static_cast<std::time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[64];
    // strftime returns the length without the NUL, or 0 when the buffer is too small, so 29 also
    // proves that expected holds a whole date.
    ASSERT_EQ(std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm), 29u);
    ASSERT_EQ(imf_fixdate(t), expected) << "at " << s;
  }
}

TEST(ImfFixdate, NowParsesBackToNow) {
  const std::string text = imf_fixdate_now();
  // Read after the text is made, so the text can't be later than now. The other way round, a
  // second ticking over between the calls would break the upper bound below.
  const std::time_t now = std::time(nullptr);
  // Shape: "a" a letter, "9" a digit, anything else literal; strptime below checks the names.
  constexpr std::string_view shape = "aaa, 99 aaa 9999 99:99:99 GMT";
  // Has to end the test on a mismatch, since the loop indexes text by the length of shape.
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == 'a') {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << text << " at " << i;
    } else if (shape[i] == '9') {
      EXPECT_TRUE(c >= '0' && c <= '9') << text << " at " << i;
    } else {
      EXPECT_EQ(c, shape[i]) << text << " at " << i;
    }
  }
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << text;
  // strptime stops at the first character it did not use; a NUL there means the whole text
  // matched.
  EXPECT_EQ(*end, '\0');
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const std::time_t parsed = timegm(&tm);
  EXPECT_LE(parsed, now);
  EXPECT_GE(parsed, now - 5);
}

}  // namespace
}  // namespace tolvek::http
