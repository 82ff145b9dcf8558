// Requests to answers through the exchange alone: a head parsed as the
// connection parses it, the bytes after it in a read buffer, and the steps the
// exchange hands back followed as the connection follows them, with no socket,
// budget or deadline.
#include "main/exchange.hpp"

#include "main/settings.hpp"
#include "main/test_server.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>

namespace tolvek::main::testing {
namespace {

const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string post(std::string_view extra, std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunked_post(std::string_view framed_body) {
  return "POST / HTTP/1.1\r\nHost: a\r\n" + form_type + "Transfer-Encoding: chunked\r\n\r\n" +
         std::string(framed_body);
}

/// A form whose body lacks its last 7 bytes, "&name=y".
std::string partial_post() {
  const std::string whole = post("", "content=x&name=y");
  return whole.substr(0, whole.size() - 7);
}

/// What the exchange made of a request.
struct outcome {
  std::string kind;  ///< "answer", "more" (the body has not ended), "fault"
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool close = false;
  bool sent_continue = false;
  std::string fault_where;
};

/// One request through a fresh exchange: its head, then every byte after it
/// already buffered.
class one_request {
 public:
  explicit one_request(std::string_view bytes) : app_(recording_handlers(log)) {
    const auto end = bytes.find("\r\n\r\n") + 4;
    const std::string_view head = bytes.substr(0, end);
    boost::system::error_code ec;
    parser_.put(boost::asio::buffer(head.data(), head.size()), ec);
    head_ok_ = !ec && parser_.is_header_done();
    append(bytes.substr(end));
  }

  /// Adds bytes after those buffered, as a read would.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!buffer_.make_room(pool_, std::size_t{4} << 20)) throw std::runtime_error("buffer full");
      const std::size_t n = std::min(bytes.size(), buffer_.space_size());
      std::memcpy(buffer_.space(), bytes.data(), n);
      buffer_.filled(n);
      bytes.remove_prefix(n);
    }
  }

  /// Starts the exchange and follows its steps until it needs what no buffer holds.
  outcome run() {
    EXPECT_TRUE(head_ok_);
    exchange_.emplace(app_, parser_, fields_, target_, settings{}.discard_body_limit);
    return follow(exchange_->start(buffer_));
  }

  /// Starts the exchange and stops at its first step.
  exchange& start_only() {
    EXPECT_TRUE(head_ok_);
    exchange_.emplace(app_, parser_, fields_, target_, settings{}.discard_body_limit);
    (void)exchange_->start(buffer_);
    return *exchange_;
  }

  outcome follow(exchange_step step) {
    outcome o;
    for (;;) {
      if (std::holds_alternative<continue_first>(step)) {
        o.sent_continue = true;
        step = exchange_->take(buffer_);
      } else if (std::holds_alternative<build_answer>(step)) {
        step = exchange_->build();
      } else if (std::holds_alternative<read_more>(step)) {
        // The connection reads the body with what is buffered first.
        if (!taken_once_) {
          taken_once_ = true;
          step = exchange_->take(buffer_);
          continue;
        }
        o.kind = "more";
        return o;
      } else if (auto* a = std::get_if<answer_now>(&step)) {
        o.kind = "answer";
        o.status = a->answer.status;
        o.content_type = std::string(a->answer.content_type);
        o.body = a->answer.body;
        o.close = a->close;
        return o;
      } else if (auto* f = std::get_if<fault>(&step)) {
        o.kind = "fault";
        o.fault_where = f->where + ": " + f->exception;
        return o;
      } else {
        o.kind = std::holds_alternative<body_done>(step) ? "body done" : "drop";
        return o;
      }
    }
  }

  exchange& ex() { return *exchange_; }
  read_buffer& buffer() { return buffer_; }
  void more_taken() { taken_once_ = false; }

  std::shared_ptr<handler_log> log = std::make_shared<handler_log>();

 private:
  http::application app_;
  http::header_fields fields_;
  std::string target_;
  request_parser parser_{fields_, target_, nullptr};
  buffer_pool pool_;
  read_buffer buffer_;
  std::optional<exchange> exchange_;
  bool head_ok_ = false;
  bool taken_once_ = false;
};

outcome answered(unsigned status, std::string content_type, std::string body, bool close = false,
                 bool sent_continue = false) {
  outcome o;
  o.kind = "answer";
  o.status = status;
  o.content_type = std::move(content_type);
  o.body = std::move(body);
  o.close = close;
  o.sent_continue = sent_continue;
  return o;
}

outcome more() {
  outcome o;
  o.kind = "more";
  return o;
}

outcome faulted(std::string where) {
  outcome o;
  o.kind = "fault";
  o.fault_where = std::move(where);
  return o;
}

/// A request's bytes and what the exchange is to make of them.
struct request_case {
  const char* what;
  std::string request;
  outcome expected;
};

TEST(Exchange, RequestsToAnswers) {
  const std::string text = "text/plain; charset=utf-8";
  const request_case cases[] = {
      {"the index", "GET / HTTP/1.1\r\n\r\n", answered(200, "", "index")},
      {"a post view", "GET /decrypt/12/pw HTTP/1.1\r\n\r\n", answered(200, "", "view 12/pw")},
      {"the largest id, an escaped slash in the password",
       "GET /decrypt/18446744073709551615/a%2Fb HTTP/1.1\r\n\r\n",
       answered(200, "", "view 18446744073709551615/a/b")},
      {"an id that is no number", "GET /decrypt/abc/pw HTTP/1.1\r\n\r\n",
       answered(404, text, "can not parse \"abc\" to a u64")},
      {"an id past 2^64-1", "GET /decrypt/18446744073709551616/pw HTTP/1.1\r\n\r\n",
       answered(404, text, "can not parse \"18446744073709551616\" to a u64")},
      {"no route for the path", "GET /nope HTTP/1.1\r\n\r\n", answered(404, "", "")},
      {"HEAD of the index", "HEAD / HTTP/1.1\r\n\r\n", answered(404, "", "")},
      {"PUT of the index", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", answered(404, "", "")},
      {"a small body no handler reads is dropped", "GET /nope HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       answered(404, "", "")},
      {"a large unread body closes the connection",
       "GET / HTTP/1.1\r\nContent-Length: 70000\r\n\r\nabc", answered(200, "", "index", true)},
      {"an unread body of unknown length closes the connection",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", answered(200, "", "index", true)},
      {"an unread body with broken framing",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       answered(400, "", "", true)},
      {"a form", post("", "content=x&name=y"), answered(200, "", "saved x")},
      {"a chunked form", chunked_post("8\r\ncontent=\r\n8\r\nab&name=\r\n0\r\n\r\n"),
       answered(200, "", "saved ab")},
      {"a form after 100 Continue", post("Expect: 100-continue\r\n", "content=c&name=n"),
       answered(200, "", "saved c", false, true)},
      {"a form without its media type", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b",
       answered(400, text, "Content type error.", true)},
      {"a declared length over the limit", "POST / HTTP/1.1\r\n" + form_type + "Content-Length: 1024001\r\n\r\n",
       answered(413, text,
        "URL encoded payload is larger (1024001 bytes) than allowed (limit: 1024000 bytes).", true)},
      {"a chunked form over the limit", chunked_post("fa001\r\n" + std::string(0xfa001, 'a') + "\r\n0\r\n\r\n"),
       answered(413, text,
        "URL encoded payload is larger (1024001 bytes) than allowed (limit: 1024000 bytes).", true)},
      {"a field given twice", post("", "content=x&content=y&name=z"),
       answered(400, text, "Parse error: duplicate field `content`.")},
      {"a field missing", post("", "content=x"), answered(400, text, "Parse error: missing field `name`.")},
      {"broken chunk framing in a form", chunked_post("zz\r\nabc\r\n0\r\n\r\n"), answered(400, "", "", true)},
      {"a bare LF ending a form's trailer", chunked_post("3\r\nx=y\r\n0\r\n\n"), answered(400, "", "", true)},
      {"a form whose body has not all come", partial_post(), more()},
      {"a handler that throws", "GET /decrypt/1/throw HTTP/1.1\r\n\r\n",
       faulted("show_post: std::runtime_error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    one_request r(c.request);
    const outcome got = r.run();
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.content_type, c.expected.content_type);
    EXPECT_EQ(got.body, c.expected.body);
    EXPECT_EQ(got.close, c.expected.close);
    EXPECT_EQ(got.sent_continue, c.expected.sent_continue);
    EXPECT_EQ(got.fault_where, c.expected.fault_where);
  }
}

// A handler runs only once every input has been extracted: refused forms and
// paths never reach one, and a form reaches post_index as it was decoded.
TEST(Exchange, HandlersSeeOnlyWhatWasExtracted) {
  const std::string refused[] = {post("", "content=x&content=y&name=z"),
                                 "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b",
                                 "GET /decrypt/-1/pw HTTP/1.1\r\n\r\n"};
  for (const std::string& request : refused) {
    one_request r(request);
    (void)r.run();
    EXPECT_TRUE(r.log->posts_seen().empty()) << request;
    EXPECT_TRUE(r.log->views.empty()) << request;
  }
  one_request r(post("", "content=a+b%21&name=%C3%A9"));
  EXPECT_EQ(r.run().body, "saved a b!");
  ASSERT_EQ(r.log->posts_seen().size(), 1u);
  EXPECT_EQ(r.log->posts_seen()[0].name, "\xC3\xA9");
}

// The body of a form holds memory while it is read, a dropped one none; a body
// left after its answer is read to its end before the next request, and a
// broken one closes without a word.
TEST(Exchange, BodiesAfterTheHead) {
  {
    one_request r(partial_post());
    EXPECT_EQ(r.run().kind, "more");
    EXPECT_GT(r.ex().memory_for(1000), 0u);
    EXPECT_TRUE(r.ex().body_left());
    r.append("&name=y");
    r.more_taken();
    const outcome done = r.follow(r.ex().take(r.buffer()));
    EXPECT_EQ(done.kind, "answer");
    EXPECT_EQ(done.body, "saved x");
  }
  {
    one_request r("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    const outcome page = r.run();
    EXPECT_EQ(page.body, "index");
    EXPECT_FALSE(page.close);
    EXPECT_EQ(r.ex().memory_for(1000), 0u);
    ASSERT_TRUE(r.ex().body_left());
    EXPECT_TRUE(std::holds_alternative<read_more>(r.ex().take(r.buffer())));
    r.append("defghij");
    EXPECT_TRUE(std::holds_alternative<body_done>(r.ex().take(r.buffer())));
    EXPECT_FALSE(r.ex().body_left());
  }
  {
    one_request r("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    (void)r.run();
    r.append("zz\r\nabc\r\n");
    EXPECT_TRUE(std::holds_alternative<drop>(r.ex().take(r.buffer())));
  }
}

// A form body that stops coming is answered; a body left after its answer
// that stops coming just ends the connection.
TEST(Exchange, BodiesThatStopComing) {
  const std::string partial = partial_post();
  {
    one_request r(partial);
    ASSERT_EQ(r.run().kind, "more");
    const outcome o = r.follow(r.ex().timed_out());
    EXPECT_EQ(o.status, 408u);
    EXPECT_TRUE(o.close);
  }
  {
    one_request r(partial);
    ASSERT_EQ(r.run().kind, "more");
    const outcome o = r.follow(r.ex().input_ended());
    EXPECT_EQ(o.status, 400u);
    EXPECT_EQ(o.body, "Error that occur during reading payload: the connection ended before the end of the body.");
    EXPECT_TRUE(o.close);
  }
  {
    one_request r("GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    ASSERT_EQ(r.run().body, "index");
    EXPECT_EQ(r.follow(r.ex().timed_out()).kind, "drop");
    EXPECT_EQ(r.follow(r.ex().input_ended()).kind, "drop");
  }
}

// Told the service is busy, a form that waits unread closes its connection; a
// page closes it only where its own answer would (a large unread body).
TEST(Exchange, BusyAnswersCloseWhereTheRequestsOwnWould) {
  struct busy_case {
    const char* what;
    std::string request;
    bool close;  ///< the busy answer closes the connection
  };
  const busy_case cases[] = {
      {"a form waiting for body memory", partial_post(), true},
      {"a page", "GET / HTTP/1.1\r\n\r\n", false},
      {"a page with a small unread body", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"a page with a large unread body", "GET / HTTP/1.1\r\nContent-Length: 70000\r\n\r\nabc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    one_request r(c.request);
    exchange& ex = r.start_only();
    const answer_now busy = ex.busy();
    EXPECT_EQ(busy.answer.status, 503u);
    EXPECT_EQ(busy.answer.body, "The service is busy. Please try again in a moment.");
    EXPECT_EQ(busy.close, c.close);
  }
}

}  // namespace
}  // namespace tolvek::main::testing
