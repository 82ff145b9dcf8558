// Request handling on one connection, against a server inside the test process.
#include "main/test_server.hpp"

#include "http/coded_bodies.hpp"
#include "support/requests.hpp"
#include "support/service_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace tolvek::main::testing {
namespace {

using harness::get;
using harness::response;

// Ends in CRLF, so it can be set between other header lines when a head is joined from pieces.
const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";

// Content-Length is counted from `body`, so "name=n&content=x" is declared as 16 bytes and
// whatever a test appends to the result is read as the next request.
std::string post_form(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

/// Every response in `bytes`; `rest` gets what is left after the last one.
std::vector<response> responses_in(std::string_view bytes, std::string* rest = nullptr) {
  std::vector<response> out;
  std::size_t consumed = 0;
  // Each round cuts the parsed answer off the front of the view. The loop ends at the first bytes
  // that make no whole response, so a truncated or garbled tail shows up in `rest` and not as an
  // answer.
  while (auto r = harness::parse_response(bytes, consumed)) {
    out.push_back(std::move(*r));
    bytes.remove_prefix(consumed);
  }
  if (rest != nullptr) *rest = bytes;
  return out;
}

/// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_imf_fixdate(std::string_view d) {
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // In this pattern a '0' stands for any digit, spaces, commas and colons for themselves, and
  // letters for any non-digit, which the name lookups below then narrow down.
  const std::string_view shape = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  if (d.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = d[i] >= '0' && d[i] <= '9';
    if ((shape[i] == '0') != digit) return false;
    if ((shape[i] == ' ' || shape[i] == ',' || shape[i] == ':') && d[i] != shape[i]) return false;
  }
  // Position 8 is the month and 26 the zone. The numbers only have to be digits, whatever their
  // value, and the weekday need not match the date.
  return std::ranges::find(days, d.substr(0, 3)) != std::end(days) &&
         std::ranges::find(months, d.substr(8, 3)) != std::end(months) && d.substr(26) == "GMT";
}

TEST(Connection, AnswerHeadIsExact) {
  test_server srv;
  auto c = srv.connect();
  ASSERT_TRUE(c.send(get("/nope")));
  const auto r = c.receive_response();
  ASSERT_TRUE(r);
  // The date differs from run to run, so its form is checked apart and the value received is put
  // into the expected head; a missing date becomes "" and fails the check.
  const auto date = r->header("date").value_or("");
  EXPECT_TRUE(is_imf_fixdate(date)) << date;
  EXPECT_EQ(r->raw, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: " + date + "\r\n\r\n");

  // Persistent: the same connection takes the next request.
  ASSERT_TRUE(c.send(get("/")));
  const auto again = c.receive_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
  EXPECT_EQ(again->body, "index");
  EXPECT_EQ(again->header_names(), (std::vector<std::string>{"content-length", "date"}));
}

// An answer goes out as its handler made it, whatever Accept-Encoding asks for:
// a large text that any coding would shrink keeps its bytes and gets no
// content-encoding.
TEST(Connection, AnswersAreNeverCompressed) {
  test_server srv;
  const std::string content(200000, 'a');
  const std::string form = "content=" + content + "&name=n";
  auto c = srv.connect();
  // All the values go over one connection, which has to survive each large form. The last but one
  // forbids the uncompressed form, and the answer is still sent plain.
  for (const char* accepted : {"gzip", "deflate", "br", "zstd", "gzip, deflate, br, zstd", "*", "identity;q=0, gzip;q=1",
                               "x-gzip, compress"}) {
    SCOPED_TRACE(accepted);
    const std::string asks = "Accept-Encoding: " + std::string(accepted) + "\r\n";
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\n" + form_type + asks + "Content-Length: " +
                       std::to_string(form.size()) + "\r\n\r\n" + form));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header_names(), (std::vector<std::string>{"content-length", "date"}));
    // A plain EXPECT_TRUE keeps a failure readable: EXPECT_EQ would print both texts of 200006
    // bytes, this prints the size and the first 16.
    EXPECT_TRUE(r->body == "saved " + content)
        << r->body.size() << " bytes, beginning " << harness::printable(r->body.substr(0, 16));
  }
}

// Besides the handlers' answers this fixes what a path parameter of the wrong type gets, and that
// HEAD or PUT on "/", which is served for GET and POST, is 404 and not 405.
TEST(Connection, RoutesReachTheirHandlers) {
  test_server srv;
  const struct {
    std::string request;
    unsigned status;
    std::string body;
    bool content_type;
  } cases[] = {
      {get("/"), 200, "index", false},
      {get("/decrypt/12/pw"), 200, "view 12/pw", false},
      {get("/decrypt/abc/pw"), 404, "can not parse \"abc\" to a u64", true},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 404, "", false},
      {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 404, "", false},
      {"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", 404, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(harness::printable(c.request));
    auto conn = srv.connect();
    ASSERT_TRUE(conn.send(c.request));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->count("content-type"), c.content_type ? 1u : 0u);
    EXPECT_EQ(r->count("connection"), 0u);
  }
  EXPECT_EQ(srv.log->index_calls, 1);
}

// Where a head leaves in doubt where its body ends, as with both Content-Length and
// Transfer-Encoding, the next request can't be located, so the server answers once and closes. The
// chunk size 10000000000000000 is hexadecimal for 2^64, one more than 64 bits can hold.
TEST(Connection, MalformedRequestsGet400AndNothingAfterIsServed) {
  const std::string chunked_post = "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    unsigned status = 400;
  } cases[] = {
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n"},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: a\n\r\n"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n"},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"two equal Content-Length", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"two different Content-Length", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
      {"Content-Length list", "GET / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx"},
      {"Content-Length not a number", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nx"},
      {"Transfer-Encoding gzip", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding gzip, chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"two Transfer-Encoding",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"Transfer-Encoding with Content-Length",
       "GET / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"Transfer-Encoding in HTTP/1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 POST without Content-Length", "POST / HTTP/1.0\r\n" + form_type + "\r\nname=a&content=b"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"unknown version", "GET / HTTP/1.2\r\n\r\n"},
      {"chunk size overflow in a form", chunked_post + "10000000000000000\r\nx\r\n0\r\n\r\n"},
      {"chunk size overflow in a dropped body",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n"},
      {"bare LF in a chunk line", chunked_post + "3\nabc\r\n0\r\n\r\n"},
      {"97 fields", "GET / HTTP/1.1\r\n" + [] {
         std::string f;
         for (int i = 0; i < 97; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
         return f;
       }() + "\r\n",
       431},
  };
  test_server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good request right behind the bad one must not be answered.
    std::string rest;
    const auto answers = responses_in(srv.exchange(c.request + get("/")), &rest);
    ASSERT_EQ(answers.size(), 1u) << harness::printable(rest);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, "");
    // HTTP/1.0 closes by default, so only HTTP/1.1 needs the header.
    EXPECT_EQ(answers[0].header("connection"),
              answers[0].version == "HTTP/1.1" ? std::optional<std::string>("close") : std::nullopt);
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(srv.log->index_calls, 0);
  EXPECT_TRUE(srv.log->posts_seen().empty());
}

TEST(Connection, HeadLimits) {
  const head_limits limits = settings::for_tests().head;
  const auto with_fields = [](std::size_t n) {
    std::string r = "GET /nope HTTP/1.1\r\n";
    for (std::size_t i = 1; i < n; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
    return r + "Host: a\r\n\r\n";
  };
  // One padding field makes the head `size` bytes.
  const auto head_of_size = [](std::size_t size) {
    const std::string head = "GET /nope HTTP/1.1\r\n";
    return head + "X-Pad: " + std::string(size - head.size() - 11, 'p') + "\r\n\r\n";
  };
  const struct {
    const char* what;
    std::string request;
    unsigned status;
  } cases[] = {
      {"as many fields as allowed", with_fields(limits.max_fields), 404},
      {"one field more", with_fields(limits.max_fields + 1), 431},
      {"a head of the byte limit", head_of_size(limits.max_bytes), 404},
      {"a head one byte over", head_of_size(limits.max_bytes + 1), 431},
      {"the byte limit without an end", "GET /nope HTTP/1.1\r\nX-Pad: " + std::string(limits.max_bytes + 8000, 'p'),
       431},
      {"a field value over 64 KiB", "GET /nope HTTP/1.1\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n", 404},
      {"a field name over 64 KiB", "GET /nope HTTP/1.1\r\n" + std::string(70000, 'X') + ": v\r\n\r\n", 404},
  };
  test_server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = srv.connect();
    ASSERT_TRUE(conn.send(c.request));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection").has_value(), c.status == 431);
  }
  // None of them cost the worker: both still answer.
  for (int i = 0; i < 2; ++i) EXPECT_NE(srv.exchange(get("/nope", "Connection: close\r\n")), "");
}

// The answer names a connection option only where it departs from the version's default: "close"
// for HTTP/1.1, "keep-alive" for HTTP/1.0. An HTTP/1.0 connection that closes therefore says
// nothing.
TEST(Connection, PersistenceFollowsTheVersion) {
  const struct {
    const char* version;
    const char* header;  ///< Connection value sent, if any
    std::optional<std::string> answered;
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", nullptr, std::nullopt, true},
      {"HTTP/1.1", "close", "close", false},
      {"HTTP/1.1", "Close", "close", false},
      {"HTTP/1.1", "keep-alive", std::nullopt, true},
      {"HTTP/1.1", "keep-alive, close", "close", false},
      {"HTTP/1.0", nullptr, std::nullopt, false},
      {"HTTP/1.0", "keep-alive", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", "keep-alive", true},
      {"HTTP/1.0", "close", std::nullopt, false},
      // The close option wins in either version, however the options are sent.
      {"HTTP/1.0", "keep-alive, close", std::nullopt, false},
      {"HTTP/1.0", "close,Keep-Alive", std::nullopt, false},
      {"HTTP/1.0", "keep-alive\r\nConnection: close", std::nullopt, false},
      {"HTTP/1.1", "keep-alive\r\nConnection: close", "close", false},
  };
  test_server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.header ? c.header : "-"));
    // A value with "\r\nConnection: close" inside becomes two Connection lines, which have to be
    // read as one list.
    const std::string extra = c.header ? std::string("Connection: ") + c.header + "\r\n" : "";
    auto conn = srv.connect();
    ASSERT_TRUE(conn.send(get("/nope", extra, c.version)));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->header("connection"), c.answered);
    if (c.stays_open) {
      // The second request proves that the connection is usable and not just unannounced as
      // closing; it repeats the same option, so that HTTP/1.0 is kept alive again.
      ASSERT_TRUE(conn.send(get("/", extra, c.version)));
      const auto next = conn.receive_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "index");
    } else {
      EXPECT_TRUE(conn.closed_by_peer(2s));
    }
  }
}

TEST(Connection, PipelinedRequestsAreAnsweredInOrder) {
  test_server srv;
  auto c = srv.connect();
  // All five requests go out in one send. The post's body has to be cut at its length and the lone
  // CRLF behind the index request skipped, or what follows would be misread. The last request asks
  // to close, which ends receive_until_close.
  ASSERT_TRUE(c.send(get("/decrypt/1/a") + get("/") + "\r\n" + get("/nope") + post_form("name=n&content=x") +
                     get("/decrypt/2/b", "Connection: close\r\n")));
  const auto answers = responses_in(c.receive_until_close());
  std::vector<std::string> bodies;
  for (const auto& a : answers) bodies.push_back(a.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"view 1/a", "index", "", "saved x", "view 2/b"}));
}

TEST(Connection, FormBodiesReachTheHandler) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n";
  // The chunk sizes are hexadecimal: 7 for "name=n&" and D, 13, for "content=hello". The cut at
  // byte 90 falls right behind "Content-Length:", so the length itself comes with the second
  // piece, while the chunked pieces break inside both chunks and before the final CRLF.
  const struct {
    const char* what;
    std::vector<std::string> pieces;  ///< sent one after the other
  } cases[] = {
      {"by length", {post_form("name=n&content=hello")}},
      {"by length in pieces", {post_form("name=n&content=hello").substr(0, 90), post_form("name=n&content=hello").substr(90)}},
      {"chunked", {chunked + "7\r\nname=n&\r\nD\r\ncontent=hello\r\n0\r\n\r\n"}},
      {"chunked in pieces", {chunked + "7\r\nname", "=n&\r\nD\r\ncontent=he", "llo\r\n0\r\n", "\r\n"}},
  };
  test_server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = srv.connect();
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(conn.send(p));
      // Waits until a piece has been read before the next is sent, as TCP may otherwise join them
      // and the server would see the whole request at once.
      ASSERT_TRUE(srv.read_everything_sent(conn));
    }
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "saved hello");
  }
  const auto posts = srv.log->posts_seen();
  ASSERT_EQ(posts.size(), std::size(cases));
  EXPECT_EQ(posts.back(), (http::Post{"hello", "n"}));
}

// Beast keeps the last-chunk line unconsumed until the trailer ends and
// asserts when handed fewer than five bytes after it; a trailer end that
// trickles in byte by byte must reach the form as an empty body.
TEST(Connection, LastChunkFirstWithTheTrailerEndTricklingIn) {
  test_server srv;
  auto conn = srv.connect();
  for (const std::string& piece : {"POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n",
                                  std::string("0\r\n"), std::string("\r"), std::string("\n")}) {
    ASSERT_TRUE(conn.send(piece));
    ASSERT_TRUE(srv.read_everything_sent(conn));
  }
  const auto r = conn.receive_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  // Both fields are missing and `content` is the one reported. Getting this text shows that the
  // empty body was parsed as a form.
  EXPECT_EQ(r->body, "Parse error: missing field `content`.");
}

TEST(Connection, ExpectContinueComesAfterTheFormAcceptsTheHead) {
  test_server srv;
  {
    auto c = srv.connect();
    // Only the head is sent at first: a server that waited for the 17 bytes of "name=n&content=yo"
    // without saying continue would leave both sides waiting.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\n" + form_type +
                       "Expect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
    const auto interim = c.receive_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("name=n&content=yo"));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "saved yo");
  }
  {
    // A declared length over the limit is refused before any 100 Continue.
    auto c = srv.connect();
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\n" + form_type +
                       "Expect: 100-continue\r\nContent-Length: 1024001\r\n\r\n"));
    const auto answers = responses_in(c.receive_until_close());
    // The length is one over the limit of 1024000. A 100 Continue would have been parsed as an
    // answer of its own, so a count of one shows that none was sent.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413u);
    EXPECT_EQ(answers[0].header("connection"), std::string("close"));
  }
  {
    // HTTP/1.0 has no interim answers: the server just waits for the body.
    auto c = srv.connect();
    ASSERT_TRUE(c.send("POST / HTTP/1.0\r\n" + form_type + "Expect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
    // Nothing may arrive within the 300 ms, not even part of an answer, which is what the empty
    // pending() adds.
    EXPECT_FALSE(c.receive_response(300ms));
    EXPECT_EQ(c.pending(), "");
    ASSERT_TRUE(c.send("name=n&content=yo"));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.0");
    EXPECT_EQ(r->body, "saved yo");
  }
}

TEST(Connection, RefusedFormClosesWithoutReadingTheRest) {
  // Each refusal comes while the body is still incomplete. The first case sends 1000 of 100000
  // declared bytes; the last sends a chunk of FA000, 1024000 in decimal, which exactly fills the
  // limit, and then 16 bytes more. Closing spares the server from reading on.
  test_server srv;
  const struct {
    const char* what;
    std::string head;
    std::string body_start;
    unsigned status;
  } cases[] = {
      {"wrong media type", "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n",
       std::string(1000, 'x'), 400},
      {"declared length over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Content-Length: 1024001\r\n\r\n", std::string(1000, 'x'), 413},
      {"chunks past the limit", "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n",
       "FA000\r\n" + std::string(1024000, 'x') + "\r\n10\r\n" + std::string(16, 'x') + "\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = srv.connect();
    ASSERT_TRUE(conn.send(c.head + c.body_start));
    const auto answers = responses_in(conn.receive_until_close());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].header("connection"), std::string("close"));
    EXPECT_EQ(answers[0].header("content-type"), std::string("text/plain; charset=utf-8"));
  }
  EXPECT_TRUE(srv.log->posts_seen().empty());
}

TEST(Connection, FormErrorsAfterTheWholeBodyKeepTheConnection) {
  test_server srv;
  auto c = srv.connect();
  // The declared body has been read to its end, so the next request starts at a known byte and the
  // connection can go on, unlike after the refusals above, where a rest is still to come.
  ASSERT_TRUE(c.send(post_form("content=x")));
  const auto r = c.receive_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, "Parse error: missing field `name`.");
  ASSERT_TRUE(c.send(get("/")));
  const auto next = c.receive_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "index");
}

TEST(Connection, UnreadBodiesAreDroppedWhenSmall) {
  // An unread body has to be skipped before the next request can be found. Up to 65536 bytes the
  // server does that; one byte more closes the connection. A chunked body not yet complete has no
  // known length, and after an unanswered Expect the client may or may not send its body, so both
  // close too.
  const struct {
    const char* what;
    std::string request;
    bool stays_open;
  } cases[] = {
      {"small body", get("/", "Content-Length: 10\r\n") + "0123456789", true},
      {"body at the drop limit", get("/", "Content-Length: 65536\r\n") + std::string(65536, 'b'), true},
      {"body over the drop limit", get("/", "Content-Length: 65537\r\n") + std::string(65537, 'b'), false},
      {"chunked body that came with the head", get("/", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
       true},
      {"chunked body still to come", get("/", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n", false},
      {"body held back for 100 Continue", get("/", "Expect: 100-continue\r\nContent-Length: 10\r\n"), false},
  };
  test_server srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = srv.connect();
    ASSERT_TRUE(conn.send(c.request));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "index");
    EXPECT_EQ(r->header("connection").has_value(), !c.stays_open);
    // Body bytes left behind would be read as a request line here, so the 404 for "/nope" shows
    // that all were dropped.
    if (c.stays_open) {
      ASSERT_TRUE(conn.send(get("/nope")));
      const auto next = conn.receive_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 404u);
    }
  }
}

/// How long until the server answered or closed, and what it sent.
struct timed {
  std::chrono::milliseconds after;
  std::string bytes;
};

TEST(Connection, Timeouts) {
  settings s = settings::for_tests();
  s.first_request_timeout = s.keep_alive_timeout = s.head_timeout = s.body_timeout = 300ms;
  test_server srv(s);

  const auto measure = [&](std::string first, std::string later) {
    // The strings are moved into the task, but srv is only referenced. The futures are declared
    // after srv and so destroyed first, and a future from std::async blocks there until its task
    // ends, even when an assertion leaves the test early.
    return std::async(std::launch::async, [&srv, first = std::move(first), later = std::move(later)] {
      auto c = srv.connect();
      if (!first.empty()) {
        c.send(first);
        const auto r = c.receive_response();
        // Zero time fails the lower bound of 250 ms below, so a lost first answer can't pass as a
        // timeout.
        if (!r) return timed{0ms, "no first answer"};
      }
      const auto start = std::chrono::steady_clock::now();
      c.send(later);
      // These 3 s lie above the 2500 ms allowed below, so a server that never closes fails the
      // test.
      auto bytes = c.receive_until_close(3s);
      return timed{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
                   std::move(bytes)};
    });
  };
  const struct {
    const char* what;
    std::string first;  ///< answered before the clock starts
    std::string later;
    bool answers_408;
  } cases[] = {
      {"silent new connection", "", "", true},
      {"partial first head", "", "GET / HTTP/1.1\r\n", true},
      {"idle keep-alive", get("/nope"), "", false},
      {"partial later head", get("/nope"), "GET / HTTP/1.1\r\n", true},
      {"silent body", "", "POST / HTTP/1.1\r\n" + form_type + "Content-Length: 10\r\n\r\nname", true},
      // Empty lines before a request are nothing received.
      {"CRLF after a body", post_form("name=n&content=x") + "\r\n", "", false},
      {"empty lines on a new connection", "", "\r\n\r\n", true},
  };
  std::vector<std::future<timed>> runs;
  for (const auto& c : cases) runs.push_back(measure(c.first, c.later));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const timed t = runs[i].get();
    // The server's timer can start a little before the client's clock, as the first answer leaves
    // before it is received, so 50 ms of slack is left below 300.
    EXPECT_GE(t.after, 250ms);
    EXPECT_LT(t.after, 2500ms);
    // A timeout is answered on a connection that has had no answer yet or has begun another
    // request; one idle between requests is just closed.
    if (cases[i].answers_408) {
      const auto answers = responses_in(t.bytes);
      ASSERT_EQ(answers.size(), 1u) << harness::printable(t.bytes);
      EXPECT_EQ(answers[0].status, 408u);
      EXPECT_EQ(answers[0].reason, "Request Timeout");
      EXPECT_EQ(answers[0].header("connection"), std::string("close"));
    } else {
      EXPECT_EQ(t.bytes, "");
    }
  }
}

// A body that keeps coming but takes longer than the total body time is
// refused like a silent one.
TEST(Connection, BodiesHaveATotalDeadline) {
  settings s = settings::for_tests();
  s.body_timeout = 500ms;
  // Bytes come about every 200 ms, well within body_timeout, so only this total of 1 s can end the
  // wait.
  s.body_total_timeout = 1s;
  test_server srv(s);
  auto c = srv.connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Content-Length: 100\r\n\r\n"));
  std::optional<response> r;
  // At most 30 of the 100 declared bytes are sent, so the body can't complete, and the loop ends
  // after about 6 s if no answer comes.
  for (int i = 0; i < 30 && !r; ++i) {
    c.send("x");
    r = c.receive_response(200ms);
  }
  ASSERT_TRUE(r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r->status, 408u);
  EXPECT_EQ(r->header("connection"), std::string("close"));
}

// Body memory is a budget for the whole server: a body that finds no room is
// not read until some is given back, and after its wait is told the service is
// busy. A body sent as is takes what its buffer holds, a coded one its limit.
TEST(Connection, BodiesWaitForRoomInTheBodyBudget) {
  settings s = settings::for_tests();
  // 1572864 bytes: with 1024000 for a coded body, 548864 are left, too few for the 600015 of the
  // big form and plenty for the small one.
  s.body_memory = 1536 * 1024;
  s.body_memory_wait = 600ms;
  test_server srv(s);
  const std::string gzip_head = "POST / HTTP/1.1\r\nHost: a\r\n" + form_type +
                                "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string gzip_form = test::gzip("name=n&content=coded");
  // Wraps up to n bytes of the gzip data, beginning at `from`, in one chunk with its size in
  // hexadecimal; npos as n takes all the rest, as substr stops at the end.
  const auto gzip_chunk = [&](std::size_t from, std::size_t n) {
    const std::string piece = gzip_form.substr(from, n);
    char size[8];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    return std::string(size) + "\r\n" + piece + "\r\n";
  };

  // One coded body takes 1024000 of the 1.5 MiB.
  auto holder = srv.connect();
  // Four bytes start the coded body without ending it, so its share stays taken. The test then
  // leaves this connection silent through the 600 ms wait below, which body_timeout has to
  // outlast.
  ASSERT_TRUE(holder.send(gzip_head + gzip_chunk(0, 4)));
  ASSERT_TRUE(harness::eventually([&] { return srv.body_memory_used() == 1024000; })) << srv.body_memory_used();

  // A plain body of 600 KB needs more than what is left: it waits, then 503.
  const std::string big = "name=n&content=" + std::string(600000, 'b');
  auto waiting = srv.connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiting.send(post_form(big)));
  const auto busy = waiting.receive_response(3s);
  ASSERT_TRUE(busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(busy->status, 503u);
  EXPECT_EQ(busy->body, harness::busy_text);
  EXPECT_EQ(busy->header("connection"), std::string("close"));

  // A small plain body fits beside the coded one.
  auto small = srv.connect();
  ASSERT_TRUE(small.send(post_form("name=n&content=small")));
  const auto fits = small.receive_response(3s);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "saved small");

  // The big one goes through as soon as the coded one gives its share back,
  // even when it began to wait before.
  auto second = srv.connect();
  ASSERT_TRUE(second.send(post_form(big)));
  // Anything above 1024000 is room held besides the coded body's, taken as the sign that the big
  // form's body has begun.
  ASSERT_TRUE(harness::eventually([&] { return srv.body_memory_used() > 1024000; }));
  // This has to come within the 600 ms that `second` may wait, or it would get the 503 as well.
  ASSERT_TRUE(holder.send(gzip_chunk(4, std::string::npos) + "0\r\n\r\n"));
  const auto coded = holder.receive_response(3s);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->body, "saved coded");
  const auto saved = second.receive_response(3s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
  EXPECT_EQ(saved->body.size(), 600006u);
  // Everything taken has been given back.
  EXPECT_TRUE(harness::eventually([&] { return srv.body_memory_used() == 0; })) << srv.body_memory_used();
}

// A connection past the limit completes in the listen backlog, waits, and is
// served as soon as a connection closes. With two workers of room for one each,
// it goes to whichever worker has room, whether or not it is that worker's
// turn: closing the connection served last frees the worker that a
// turn-taking acceptor would try last.
TEST(Connection, ConnectionsPastTheWorkerLimitWaitForRoom) {
  struct row {
    const char* what;
    // Both rows have room for two connections in all, so the two held ones fill the server.
    std::size_t workers;
    std::size_t per_worker;
    bool close_newest;  ///< else the oldest
    int rounds;
  };
  const row rows[] = {
      {"one worker with room for two, the oldest closes", 1, 2, false, 1},
      {"two workers with room for one each, the newest closes", 2, 1, true, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    settings s = settings::for_tests();
    s.workers = r.workers;
    s.max_connections_per_worker = r.per_worker;
    test_server srv(s);
    std::vector<harness::client> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(srv.connect());
      // Waiting for each answer makes sure that the connection was accepted and counts against its
      // worker before the next one comes.
      ASSERT_TRUE(held.back().send(get("/nope")));
      ASSERT_TRUE(held.back().receive_response());
    }
    for (int round = 0; round < r.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto waiting = srv.connect();  // completes in the listen backlog
      ASSERT_TRUE(waiting.send(get("/")));
      EXPECT_FALSE(waiting.receive_response(300ms)) << "served past the limit";
      // Dropping the client closes its connection and makes the room; the request already sent has
      // to be answered without anything more from the waiting side.
      held.erase(r.close_newest ? held.end() - 1 : held.begin());
      const auto answer = waiting.receive_response(3s);
      ASSERT_TRUE(answer) << "the room given back was not given to the waiting connection";
      EXPECT_EQ(answer->body, "index");
      // Back to two held, with the one just served as the newest, so that a second round closes it
      // and tests the room given back once more.
      held.push_back(std::move(waiting));
    }
  }
}

}  // namespace
}  // namespace tolvek::main::testing

namespace tolvek::main::testing {
namespace {

/// A server whose GET / answers a page of `page_bytes`, larger than the
/// kernel's buffers of a connection that reads nothing.
class big_page_server {
 public:
  big_page_server(settings s, std::size_t page_bytes) : page_(page_bytes, 'p') {
    for (std::size_t i = 0; i < page_.size(); i += 4096) page_[i] = static_cast<char>('a' + (i / 4096) % 26);
    auto bound = server::bind(s, [page = page_] {
      http::handlers h = recording_handlers(std::make_shared<handler_log>());
      h.get_index = [page] { return http::answer{200, page, {}}; };
      return http::application(std::move(h));
    });
    if (!bound) throw std::runtime_error("bind: " + bound.error().describe());
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->run(); });
  }
  big_page_server(const big_page_server&) = delete;
  big_page_server& operator=(const big_page_server&) = delete;
  ~big_page_server() {
    server_->stop(stop_kind::forced);
    thread_.join();
  }
  [[nodiscard]] harness::client connect() const {
    auto c = harness::client::connect(server_->port());
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  [[nodiscard]] const std::string& page() const { return page_; }

 private:
  std::string page_;
  std::unique_ptr<server> server_;
  std::thread thread_;
};

/// How many bytes come on `c` within `wait` (it reads them all).
std::size_t bytes_within(harness::client& c, std::chrono::milliseconds wait) {
  return c.receive_until_close(wait).size();
}

// Two clients that ask for a 16 MB page and read nothing hold a budget of
// 24 MiB (the second was built in the room left by the first). A third request waits for room: with a stall limit shorter than its
// wait, the answer stalled longest gives way, its connection closes short of
// its length, and the third gets the whole page. With a stall limit longer
// than the wait, nothing gives way: the third is told the service is busy and
// the stalled connections stay open.
TEST(Connection, StalledAnswersGiveWayToWaitingRequests) {
  const struct {
    const char* what;
    std::chrono::milliseconds stall_limit;
    std::chrono::milliseconds wait;
    bool served;
  } cases[] = {
      {"stalled longer than the limit", 300ms, 8000ms, true},
      {"not stalled long enough", 60000ms, 1000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings s = settings::for_tests();
    s.answer_budget = std::size_t{24} << 20;
    s.answer_stall_limit = c.stall_limit;
    s.answer_wait = c.wait;
    big_page_server srv(s, 16'000'000);
    const std::string request = get("/");

    std::vector<harness::client> stalled;
    for (int i = 0; i < 2; ++i) {
      stalled.push_back(srv.connect());
      ASSERT_TRUE(stalled.back().send(request));
    }
    // Both answers are on their way (and stuck) before the third comes.
    std::this_thread::sleep_for(500ms);
    auto third = srv.connect();
    ASSERT_TRUE(third.send(request));
    const auto asked = std::chrono::steady_clock::now();
    const auto r = third.receive_response(c.wait + 5s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(r);
    if (c.served) {
      EXPECT_EQ(r->status, 200u);
      EXPECT_TRUE(r->body == srv.page());
      EXPECT_LT(waited, c.wait);
      // One stalled client at least was cut off: it reads to the close and
      // finds less than the length it was promised.
      std::size_t cut = 0;
      for (auto& st : stalled) {
        const std::size_t got = bytes_within(st, 3s);
        if (st.peer_closed() && got < srv.page().size()) ++cut;
      }
      EXPECT_GE(cut, 1u);
    } else {
      EXPECT_EQ(r->status, 503u);
      EXPECT_TRUE(r->body == harness::busy_text);
      EXPECT_GE(waited, c.wait - 50ms);
      // The stalled answers are still whole: read now, they arrive in full.
      for (auto& st : stalled) {
        const auto page = st.receive_response(20s);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->body == srv.page());
      }
    }
  }
}

}  // namespace
}  // namespace tolvek::main::testing
