// The connection layer through the real binary: a request's fault stays with
// that request, bodies and answers stay within their budgets and deadlines,
// and the HTTP details of persistence, empty lines and a graceful stop.
#include "harness.hpp"

#include "http/coded_bodies.hpp"
#include "main/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::client;
using harness::get;
using harness::service;
using harness::service_options;
using harness::steady;
using namespace std::chrono_literals;

constexpr std::string_view form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr std::size_t form_limit = 1024000;

client connect() {
  auto c = client::connect();
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

/// One chunk of a chunked body.
std::string chunk(std::string_view bytes) {
  char size[20];
  const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
  return std::string(size, end).append("\r\n").append(bytes).append("\r\n");
}

std::string chunked_post_head(std::string_view extra) {
  return "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(form_type) + std::string(extra) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

/// The next answer on `c` has `status` and an empty body, says close, and the
/// connection closes after it.
void expect_empty_answer_then_close(client& c, unsigned status, std::chrono::milliseconds timeout) {
  const auto r = c.receive_response(timeout);
  ASSERT_TRUE(r) << harness::printable(c.pending());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("connection"), std::string("close"));
  EXPECT_TRUE(c.closed_by_peer(2s));
}

/// A service whose operator new fails from `limit` bytes on, on one CPU (one worker).
service_options out_of_memory_from(std::size_t limit) {
  service_options o;
  o.env = {{"LD_PRELOAD", TOLVEK_NEW_LIMIT_LIB},
           {"TOLVEK_NEW_LIMIT", std::to_string(limit)},
           // The preloaded operator new must come before the sanitizer's.
           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  o.cpus = {harness::first_cpu()};
  return o;
}

TEST(http_service, a_handler_out_of_memory_fails_its_request_alone) {
  service svc(out_of_memory_from(4u << 20));
  // Reading this template needs one allocation past the limit.
  svc.write_file("Files/index.html", std::string(6u << 20, 'i'));
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());

  // An upload under way on the same (only) worker.
  const std::string body = harness::form_body("me", "still here");
  auto upload = connect();
  ASSERT_TRUE(upload.send("POST / HTTP/1.1\r\nHost: a\r\n" + std::string(form_type) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));

  auto c = connect();
  ASSERT_TRUE(c.send(get("/")));
  expect_empty_answer_then_close(c, 500, 5s);

  // The upload goes on as if nothing had happened, and the worker serves on.
  ASSERT_TRUE(upload.send(body.substr(5)));
  const auto saved = upload.receive_response(5s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
  const auto link = harness::find_link(saved->body);
  ASSERT_TRUE(link) << saved->body;
  ASSERT_TRUE(upload.send(get(link->path)));
  const auto view = upload.receive_response(5s);
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find("still here"), std::string::npos);

  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "Could not answer a request (get_index), got std::bad_alloc\n");
}

// Every coded upload is charged the whole form limit from its first byte, so
// the body budget (128 MiB) holds 131 of them. Of 132 at once, whichever comes
// last to the budget waits, unread, and after 10 s is told the service is busy;
// the others go on and can finish.
TEST(http_service, uploads_past_the_body_budget_wait_then_get_503) {
  service svc;
  ASSERT_TRUE(svc.start());
  const std::size_t fit = (std::size_t{128} << 20) / form_limit;
  const std::string gzip_form = test::gzip(harness::form_body("me", "held"));
  const std::string head = chunked_post_head("Content-Encoding: gzip\r\n");

  const auto start = steady::now();
  std::vector<client> uploads;
  for (std::size_t i = 0; i <= fit; ++i) {
    uploads.push_back(connect());
    ASSERT_TRUE(uploads.back().send(head + chunk(gzip_form.substr(0, 1))));
  }
  // Each keeps its body alive with a byte every 2 s, still within the gzip
  // header so that nothing is decoded yet, until one is answered.
  std::optional<std::size_t> refused;
  std::optional<harness::response> answer;
  auto answered_at = start;
  std::size_t sent = 1;
  // The gzip header is 10 bytes: 18 s of them.
  for (; !refused && sent < 10; ++sent) {
    for (auto& u : uploads) ASSERT_TRUE(u.send(chunk(gzip_form.substr(sent, 1))));
    const auto round_end = steady::now() + 2s;
    while (!refused && steady::now() < round_end) {
      for (std::size_t i = 0; i < uploads.size() && !refused; ++i) {
        if (auto r = uploads[i].receive_response(1ms)) {
          refused = i;
          answer = std::move(r);
          answered_at = steady::now();
        }
      }
    }
  }
  ASSERT_TRUE(refused) << "no upload was refused";
  EXPECT_GE(answered_at - start, 9s);
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(answer->body, harness::busy_text);
  EXPECT_EQ(answer->header("connection"), std::string("close"));
  EXPECT_TRUE(uploads[*refused].closed_by_peer(3s));
  // Every other one is still open and unanswered, and can finish.
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    if (i == *refused) continue;
    char byte = 0;
    EXPECT_EQ(::recv(uploads[i].fd(), &byte, 1, MSG_DONTWAIT), -1) << "upload " << i;
    EXPECT_EQ(errno, EAGAIN) << "upload " << i;
  }
  auto& finisher = uploads[*refused == 0 ? 1 : 0];
  ASSERT_TRUE(finisher.send(chunk(gzip_form.substr(sent)) + "0\r\n\r\n"));
  const auto saved = finisher.receive_response(5s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
}

// Raw bytes of a coded body are capped at twice the form limit: empty gzip
// members after a real form decode to almost nothing and were read without end.
TEST(http_service, coded_bodies_past_twice_the_limit_get_413) {
  service svc;
  ASSERT_TRUE(svc.start());
  auto c = connect();
  ASSERT_TRUE(c.send(chunked_post_head("Content-Encoding: gzip\r\n") + chunk(test::gzip(harness::form_body("me", "x")))));
  std::string members;
  while (members.size() < 64 * 1024) members += test::gzip("");
  std::optional<harness::response> r;
  std::size_t sent = 0;
  while (sent <= 3 * form_limit && c.send(chunk(members))) {
    sent += members.size();
    if (sent > 2 * form_limit + members.size()) {
      r = c.receive_response(2s);
      if (r) break;
    }
  }
  if (!r) r = c.receive_response(5s);
  ASSERT_TRUE(r) << "sent " << sent;
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body.rfind("URL encoded payload is larger (", 0), 0u) << r->body;
  EXPECT_NE(r->body.find(" bytes) than allowed (limit: 1024000 bytes)."), std::string::npos) << r->body;
  EXPECT_EQ(r->header("connection"), std::string("close"));
  EXPECT_EQ(svc.read_file("Files/posts.json"), "");
}

// The 30 s answer limit is on progress: a reader slower than the page's 30 s
// worth but taking bytes all along gets every byte.
TEST(http_service, a_slow_but_live_reader_gets_the_whole_page) {
  service svc;
  constexpr std::size_t page_size = 20u << 20;
  svc.write_file("Files/index.html", std::string(page_size, 'p'));
  ASSERT_TRUE(svc.start());

  // A small receive buffer, set before the connection, keeps the client's kernel
  // from holding much of the page; the server's may still hold 4 MiB.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness::service_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = get("/", "Connection: close\r\n");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // 400 KiB/s: 51 s for the page, and over 40 s before the server can have
  // handed the last byte to its kernel.
  constexpr double bytes_per_second = 400 * 1024;
  const auto start = steady::now();
  std::string got;
  char piece[8192];
  for (;;) {
    const double allowed = bytes_per_second * std::chrono::duration<double>(steady::now() - start).count();
    if (static_cast<double>(got.size()) >= allowed) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto took = steady::now() - start;
  EXPECT_GT(took, 45s) << "the page came faster than the test means to read it";
  std::size_t consumed = 0;
  const auto r = harness::parse_response(got, consumed);
  ASSERT_TRUE(r) << "got " << got.size() << " bytes";
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(consumed, got.size());
  EXPECT_GT(r->body.size(), page_size);
  EXPECT_EQ(r->body.substr(0, page_size), std::string(page_size, 'p'));
}

// A line feed without its carriage return in the framing of a chunked body is
// refused with 400 at once wherever it stands, the last-chunk line and the
// trailer included (those waited for the 408 of the body's deadline), and a
// quoted chunk extension (which was taken when its line came whole), and
// nothing is saved. The same bodies with CRLF lines are taken.
TEST(http_service, a_bare_line_feed_in_chunked_framing_gets_400) {
  service svc;
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());
  const std::string data = chunk(harness::form_body("me", "x"));
  const struct {
    const char* what;
    std::string path;
    std::string body;
  } cases[] = {
      {"the last-chunk line", "/", data + "0\n\r\n"},
      {"the line ending the trailer", "/", data + "0\r\n\n"},
      {"a trailer field line", "/", data + "0\r\nX-T: 1\n\r\n"},
      {"the last-chunk line of an empty body", "/", "0\n\n"},
      {"the trailer of a body no handler reads", "/nope", data + "0\r\n\n"},
      {"a quoted chunk extension, the body sent whole", "/",
       data.substr(0, data.find('\r')) + ";a=\"\n\"" + data.substr(data.find('\r')) + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = connect();
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\nHost: a\r\n" + std::string(form_type) +
                          "Transfer-Encoding: chunked\r\n\r\n" + c.body));
    // A 408 would come after the 5 s body deadline.
    expect_empty_answer_then_close(conn, 400, 8s);
  }
  EXPECT_EQ(svc.read_file("Files/posts.json"), "") << "a refused body was saved";

  for (const std::string tail : {"0\r\n\r\n", "0\r\nX-T: 1\r\n\r\n"}) {
    SCOPED_TRACE(harness::printable(tail));
    auto conn = connect();
    ASSERT_TRUE(conn.send(chunked_post_head("") + data + tail));
    const auto r = conn.receive_response(8s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
}

// The same holds when the chunk's last data byte and the broken framing after
// it arrive on their own, fewer bytes than the parser takes at the end of a
// chunked body: they waited for the 408 of the body's deadline.
TEST(http_service, broken_framing_after_a_chunks_data_in_a_short_last_read_gets_400) {
  service svc;
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());
  const std::string form = harness::form_body("me", "x");
  for (const std::string tail : {"\n", "x\r"}) {
    SCOPED_TRACE(harness::printable(tail));
    auto conn = connect();
    const std::string data = chunk(form);
    // All of the chunk but its last data byte and its CRLF, then that byte and the tail.
    ASSERT_TRUE(conn.send(chunked_post_head("") + data.substr(0, data.size() - 3)));
    ASSERT_TRUE(harness::read_everything_sent(svc.pid(), conn)) << "the first part never reached the service";
    ASSERT_TRUE(conn.send(form.substr(form.size() - 1) + tail));
    expect_empty_answer_then_close(conn, 400, 3s);
  }
  EXPECT_EQ(svc.read_file("Files/posts.json"), "") << "a refused body was saved";
}

// In HTTP/1.0 as in HTTP/1.1 the close option wins over keep-alive.
TEST(http_service, close_wins_over_keep_alive_in_http_1_0) {
  service svc;
  ASSERT_TRUE(svc.start());
  const char* cases[] = {
      "Connection: keep-alive, close\r\n",
      "Connection: close, keep-alive\r\n",
      "Connection: keep-alive\r\nConnection: close\r\n",
      "Connection: Keep-Alive,CLOSE\r\n",
  };
  for (const char* extra : cases) {
    SCOPED_TRACE(harness::printable(extra));
    auto c = connect();
    ASSERT_TRUE(c.send(get("/nope", extra, "HTTP/1.0")));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.0");
    EXPECT_EQ(r->header("connection"), std::nullopt);
    EXPECT_TRUE(c.closed_by_peer(2s));
  }
}

// A CRLF after a body is an empty line before the next request, which is
// nothing received: the connection is idle, closed at its keep-alive time
// without a 408, and a graceful stop does not wait for it.
TEST(http_service, a_line_feed_after_a_body_is_nothing_received) {
  service svc;
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());
  const std::string body = harness::form_body("me", "x");
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(form_type) +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
  {
    auto c = connect();
    ASSERT_TRUE(c.send(post));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    const auto start = steady::now();
    EXPECT_TRUE(c.closed_by_peer(8s));
    EXPECT_EQ(c.pending(), "") << "an answer came unasked";
    EXPECT_GE(steady::now() - start, 4s);
  }
  // Empty lines before a request are skipped, the request served.
  {
    auto c = connect();
    ASSERT_TRUE(c.send("\r\n\r\n" + get("/nope")));
    const auto r = c.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
  }
  auto c = connect();
  ASSERT_TRUE(c.send(post));
  ASSERT_TRUE(c.receive_response());
  const auto start = steady::now();
  ASSERT_TRUE(svc.signal(SIGTERM));
  EXPECT_TRUE(c.closed_by_peer(8s));
  EXPECT_EQ(c.pending(), "");
  const auto end = svc.wait(10s);
  EXPECT_TRUE(end.exited && end.code == 0);
  // The keep-alive time (5 s) at most, and not the 30 s of a request under way.
  EXPECT_LT(steady::now() - start, 7s);
}

// After SIGTERM an idle persistent connection stays until it would close anyway;
// a request that reaches it meanwhile is served, with connection: close.
TEST(http_service, graceful_stop_serves_what_reaches_an_idle_connection) {
  service svc;
  ASSERT_TRUE(svc.start());
  auto c = connect();
  ASSERT_TRUE(c.send(get("/nope")));
  ASSERT_TRUE(c.receive_response());
  ASSERT_TRUE(svc.signal(SIGTERM));
  // The listener closing shows that the stop has begun.
  ASSERT_TRUE(harness::eventually([&] { return !harness::listens_on(svc.pid(), harness::service_port); }));
  ASSERT_TRUE(c.send(get("/nope")));
  const auto r = c.receive_response(3s);
  ASSERT_TRUE(r) << "the idle connection was closed under the request";
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->header("connection"), std::string("close"));
  EXPECT_TRUE(c.closed_by_peer(2s));
  const auto end = svc.wait(10s);
  EXPECT_TRUE(end.exited && end.code == 0);
}

// Single fields up to the whole head limit are taken; the limits on the head
// (bytes and fields, as the server's settings have them) stay.
TEST(http_service, single_fields_up_to_the_head_limit) {
  constexpr std::size_t limit = main::head_limits{}.max_bytes;
  service svc;
  svc.write_file("Files/index.html", "<i>");
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());

  // A 70,000-byte Host on a submission makes its link; the link's view with
  // a 90,000-byte curl User-Agent is the bare text.
  const std::string host = "h" + std::string(69999, 'o');
  auto c = connect();
  ASSERT_TRUE(c.send(harness::form_post("me", "big fields", host)));
  const auto saved = c.receive_response();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200u);
  const auto link = harness::find_link(saved->body);
  ASSERT_TRUE(link) << saved->body.substr(0, 200);
  EXPECT_NE(saved->body.find("http://" + host + "/decrypt/"), std::string::npos);

  const struct {
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"a 100,000-byte field", get("/nope", "X-Big: " + std::string(100000, 'b') + "\r\n"), 404, ""},
      {"a 120,000-byte Cookie", get("/", "Cookie: a=" + std::string(119998, 'c') + "\r\n"), 200, ""},
      {"a 90,000-byte curl User-Agent", get(link->path, "User-Agent: curl/8.0 " + std::string(89990, 'u') + "\r\n"),
       200, "big fields\n"},
      // The head's fixed part is 40 bytes.
      {"a head of one field at the byte limit", get("/nope", "X-Big: " + std::string(limit - 40, 'b') + "\r\n"), 404,
       ""},
      {"a head of one field a byte past it", get("/nope", "X-Big: " + std::string(limit + 1 - 40, 'b') + "\r\n"), 431,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto conn = connect();
    ASSERT_TRUE(conn.send(k.request));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.body.empty()) {
      EXPECT_EQ(r->body, k.body);
    }
  }
}

}  // namespace
}  // namespace tolvek
