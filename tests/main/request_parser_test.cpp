/*
 * Feeds raw request bytes to request_parser and checks which framings it refuses, what it reports
 * about those it accepts, and which body bytes reach the sink. The caller owns the header fields,
 * the target and an optional body_sink, and the parser fills them as bytes come in, so they are
 * built before it. Heads go through put(). The last test passes bodies through put_body() and
 * keeps the bytes not yet taken, where the error need_more means waiting and not failure.
 */
#include "main/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek::main {
namespace {
namespace bhttp = boost::beast::http;

// Joins the pieces in the order they arrive, so a test can also see what was delivered before an
// error. It leaves the error code alone, so the sink itself never stops a parse.
struct collect final : body_sink {
  std::string body;
  void on_body(std::string_view piece, boost::system::error_code&) override { body += piece; }
};

struct parsed {
  boost::system::error_code ec;
  std::string body;
  bool done = false;
};

/// Parses `head` as the connection does, then `body` in one piece.
parsed parse(const std::string& head, const std::string& body = "") {
  http::header_fields fields;
  std::string target;
  collect sink;
  request_parser p(fields, target, &sink);
  parsed out;
  p.put(boost::asio::buffer(head), out.ec);
  // After a failed head the body is not put, so ec keeps the first error. An empty body is
  // skipped, as there is nothing to feed.
  if (!out.ec && !body.empty()) p.put(boost::asio::buffer(body), out.ec);
  out.body = sink.body;
  out.done = p.is_done();
  return out;
}

// Each head ends with its blank line, so the error comes from the content and not from a head cut
// short. Two readings of where the body ends are refused even when they agree, as with a length of
// 3 given twice.
TEST(RequestParser, FramingThatIsRefused) {
  const struct {
    const char* what;
    // In the control byte case the literal is split after \x01, because a hex escape takes every
    // hex digit that follows and would swallow the b.
    std::string head;
  } cases[] = {
      {"two equal Content-Length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"},
      {"two different Content-Length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
      {"a Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n"},
      {"a signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n"},
      {"a negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"a Content-Length of letters", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"an empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"a Content-Length past 2^64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"Transfer-Encoding chunked, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"},
      {"two Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"Transfer-Encoding identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"Content-Length then Transfer-Encoding",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"Transfer-Encoding then Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
      {"Transfer-Encoding in HTTP/1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HTTP/1.0 POST without a length", "POST / HTTP/1.0\r\n\r\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n"},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n"},
      {"HTTP/0.9 style", "GET /\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\n\r\n"},
      {"no target", "GET HTTP/1.1\r\n\r\n"},
      {"a control byte in a value", std::string("GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(parse(c.head).ec);
  }
}

TEST(RequestParser, FramingThatIsAccepted) {
  const struct {
    const char* what;
    std::string head;
    // nullopt means that no length was declared, as with chunked, and differs from a declared
    // length of 0. The largest accepted value is 2^64 - 1, one below the value refused above.
    std::optional<std::uint64_t> length;
    // The case of the expectation does not matter, and an unknown one is accepted but gives false.
    bool expects_continue;
    // The major version times ten plus the minor, so HTTP/1.0 is 10 and HTTP/1.1 is 11.
    unsigned version;
  } cases[] = {
      {"GET without a body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt, false, 11},
      {"POST with a length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12, false, 11},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, false, 11},
      {"leading zeros", "POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n", 7, false, 11},
      {"largest length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       18446744073709551615ull, false, 11},
      {"chunked in any case", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", std::nullopt, false, 11},
      {"HTTP/1.0 POST with a length", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\n", 1, false, 10},
      {"HTTP/1.1 POST without framing has no body", "POST / HTTP/1.1\r\n\r\n", std::nullopt, false, 11},
      {"Expect: 100-continue", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", 1, true, 11},
      {"another expectation", "POST / HTTP/1.1\r\nExpect: something\r\nContent-Length: 1\r\n\r\n", 1, false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::header_fields fields;
    std::string target;
    // No sink is needed, because no body bytes follow the heads.
    request_parser p(fields, target, nullptr);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(c.head), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(p.is_header_done());
    EXPECT_EQ(p.declared_length(), c.length);
    EXPECT_EQ(p.expects_continue(), c.expects_continue);
    EXPECT_EQ(p.version(), c.version);
    EXPECT_EQ(target, "/");
  }
}

TEST(RequestParser, FieldsKeepTheirNamesOrderAndWholeValues) {
  http::header_fields fields;
  // Starts filled so that appending instead of replacing would show, as "left over/a?b".
  std::string target = "left over";
  request_parser p(fields, target, nullptr);
  boost::system::error_code ec;
  // Longer than a 16-bit length can count: cut to 16 bits it would be 54464 bytes, and the Cookie
  // lookup below would fail.
  const std::string large(120000, 'c');
  p.put(boost::asio::buffer("GET /a?b HTTP/1.1\r\nX-One: 1\r\nhost: h\r\nX-ONE: 2\r\nCookie: " + large + "\r\n\r\n"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(target, "/a?b");
  std::vector<std::string> seen;
  // Stops before the last field, the large cookie, which is compared on its own below. Writing i +
  // 1 < size() also keeps an empty list from wrapping, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) seen.push_back(std::string(fields.name(i)) + "=" + std::string(fields.value(i)));
  EXPECT_EQ(seen, (std::vector<std::string>{"X-One=1", "host=h", "X-ONE=2"}));
  // The first of a name is what a handler reads; a field far past 64 KiB is kept whole.
  EXPECT_EQ(fields.find("x-one"), std::optional<std::string_view>("1"));
  EXPECT_EQ(fields.find("COOKIE"), std::optional<std::string_view>(large));
  EXPECT_EQ(fields.find("x-two"), std::nullopt);
}

TEST(RequestParser, Bodies) {
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string head;
    // In the overflow case the size is 1 and sixteen zeros in hex, which is 2^64 and one more than
    // 64 bits hold.
    std::string body;
    bool ok;
    // What the sink must hold even when the body fails, since data ahead of the fault has already
    // been handed over. With size 1 and data "abc", the "a" is delivered and the parse fails at
    // "b", where CRLF should stand.
    std::string delivered;
  } cases[] = {
      {"by length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", true, "hello"},
      {"chunked", chunked, "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", true, "abcde"},
      {"chunked with a trailer", chunked, "1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", true, "x"},
      {"chunk size overflow", chunked, "10000000000000000\r\nx\r\n0\r\n\r\n", false, ""},
      {"chunk size not hex", chunked, "xyz\r\nabc\r\n0\r\n\r\n", false, ""},
      {"bare LF after the chunk size", chunked, "3\nabc\r\n0\r\n\r\n", false, ""},
      {"chunk longer than its size", chunked, "1\r\nabc\r\n0\r\n\r\n", false, "a"},
      {"framing field in a trailer", chunked, "1\r\nx\r\n0\r\nContent-Length: 5\r\n\r\n", false, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse(c.head, c.body);
    EXPECT_EQ(!r.ec, c.ok) << r.ec.message();
    // A body that failed must not count as finished either.
    EXPECT_EQ(r.done, c.ok);
    EXPECT_EQ(r.body, c.delivered);
  }
}

// The connection passes body bytes through put_body() as they arrive, and a
// chunked body's end may come in pieces shorter than Beast takes. A bare LF in
// the framing between chunks fails as soon as it has arrived, however short
// the tail; the same framing with CRLF lines waits for its end and is taken,
// and a bare LF inside a chunk's data is data.
TEST(RequestParser, BareLineFeedsInChunkFramingFailAsSoonAsTheyArrive) {
  const struct {
    const char* what;
    // Where the pieces are cut matters as much as their bytes. In {"3\r\nab", "c\n"} the last data
    // byte and the bare LF arrive together as two bytes, too few to hold a full CRLF after the
    // data.
    std::vector<std::string> pieces;
    bool ok;
    std::string delivered;
  } cases[] = {
      {"last-chunk line alone", {"0\n"}, false, ""},
      {"last-chunk line after a chunk", {"1\r\nx\r\n0\n"}, false, "x"},
      {"empty line ending the trailer", {"1\r\nx\r\n", "0\r\n\n"}, false, "x"},
      {"a trailer field line", {"1\r\nx\r\n0\r\nX-T: 1\n"}, false, "x"},
      {"a trailer arriving byte by byte", {"1\r\nx\r\n", "0", "\r", "\n", "X", ":", " ", "1", "\n"}, false, "x"},
      {"the CRLF after a chunk's data", {"1\r\nx\n0\r\n\r\n"}, false, "x"},
      {"a bare LF after a chunk's last byte, the two arriving alone", {"3\r\nab", "c\n"}, false, "abc"},
      {"a chunk's data followed by other bytes than CRLF, in a short piece", {"3\r\nab", "cx\r"}, false, "abc"},
      {"an empty chunk-size line after a chunk's data, in a short piece", {"3\r\nabc", "\r\n\r\n"}, false, "abc"},
      {"a bare LF in a quoted chunk extension, the line whole", {"1;a=\"x\ny\"\r\nz\r\n0\r\n\r\n"}, false, ""},
      {"a bare LF in the last chunk's quoted extension, the body whole", {"1\r\nz\r\n0;a=\"\n\"\r\n\r\n"}, false, "z"},
      {"a bare LF in a quoted chunk extension, in pieces", {"1;a=\"x", "\ny\"\r\nz\r\n"}, false, ""},
      {"a chunk's data ending in a short piece", {"3\r\nab", "c\r", "\n0\r\n\r\n"}, true, "abc"},
      {"a chunk-size line", {"3\n"}, false, ""},
      {"CRLF framing byte by byte", {"1\r\nx\r\n", "0", "\r", "\n", "X-T: 1\r", "\n", "\r", "\n"}, true, "x"},
      {"a bare LF in the data", {"3\r\na\nb\r\n", "0\r\n\r\n"}, true, "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::header_fields fields;
    std::string target;
    collect sink;
    request_parser p(fields, target, &sink);
    boost::system::error_code ec;
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    p.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec);
    // What the parser leaves is presented again with the next piece, as the
    // connection's buffer does.
    std::string pending;
    for (const auto& piece : c.pieces) {
      pending += piece;
      // need_more from the piece before is no failure, so it is cleared before trying again with
      // more bytes.
      ec = {};
      // One call may take just a part of the buffer, so the calls go on until it is empty, the
      // body is done, an error comes or nothing is taken.
      while (!pending.empty() && !p.is_done()) {
        const std::size_t n = p.put_body(boost::asio::buffer(pending), ec);
        // Bytes that were taken must go before the next call, or they would be parsed twice. This
        // comes before the error check because a call can take bytes and report an error together.
        pending.erase(0, n);
        // Taking nothing without an error would otherwise loop forever.
        if (ec || n == 0) break;
      }
      if (ec && ec != bhttp::error::need_more) break;
    }
    // Ending on need_more counts as not failed, so a bare LF that is merely waited on breaks its
    // case. That is how the test demands failure on arrival.
    const bool failed = ec && ec != bhttp::error::need_more;
    EXPECT_EQ(!failed, c.ok) << ec.message();
    EXPECT_EQ(p.is_done(), c.ok);
    EXPECT_EQ(sink.body, c.delivered);
  }
}

}  // namespace
}  // namespace tolvek::main
