// The form of POST / through the real binary: refusals (a missing Host among
// them) that leave the store untouched, the limit by declared length (before
// 100 Continue) and by chunks, coded and converted bodies that reach the store,
// a body cut short, and a gzip bomb that the service refuses without taking
// its memory.
#include "harness.hpp"
#include "support/process.hpp"

#include "cipher/cipher.hpp"
#include "http/coded_bodies.hpp"
#include "store/detail/whole_reads.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvek {
namespace {

using harness::client;
using harness::round_trip;
using harness::service;

constexpr std::size_t limit = 1024000;
constexpr std::string_view form_type = "application/x-www-form-urlencoded";

/// The head of a POST / declaring `length`; `headers` are whole lines ending in \r\n.
std::string post_head(std::string_view headers, std::uint64_t length) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + std::string(headers) + "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string post(std::string_view headers, std::string_view body) {
  return post_head(headers, body.size()) + std::string(body);
}

/// A POST / whose body goes in chunks of `chunk` bytes.
std::string post_chunked(std::string_view headers, std::string_view body, std::size_t chunk) {
  std::string r = "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + std::string(headers) + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto piece = body.substr(at, chunk);
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    r.append(size, end).append("\r\n").append(piece).append("\r\n");
  }
  return r + "0\r\n\r\n";
}

std::string form_header(std::string_view parameters = {}) {
  return "Content-Type: " + std::string(form_type) + std::string(parameters) + "\r\n";
}

// A form whose body is exactly `n` bytes.
std::string form_of_size(std::size_t n) {
  std::string body = "name=me&content=";
  body.resize(n, 'a');
  return body;
}

std::string too_large(std::uint64_t size) {
  return "URL encoded payload is larger (" + std::to_string(size) + " bytes) than allowed (limit: 1024000 bytes).";
}

struct refusal_case {
  std::string label;
  std::string request;
  unsigned status;
  std::string body;
};

TEST(form_service, refused_forms_answer_plain_text_and_store_nothing) {
  service svc;
  ASSERT_TRUE(svc.start());
  const std::string form = "content=x&name=y";
  const refusal_case cases[] = {
      {"text/plain", post("Content-Type: text/plain\r\n", form), 400, "Content type error."},
      {"no Content-Type", post("", form), 400, "Content type error."},
      {"unknown charset", post(form_header("; charset=bogus"), form), 400, "Content type error."},
      // Refused from the head: no 100 Continue comes first, and the body need not follow.
      {"declared over the limit", post_head(form_header() + "Expect: 100-continue\r\n", limit + 1), 413,
       too_large(limit + 1)},
      {"corrupt gzip", post(form_header() + "Content-Encoding: gzip\r\n", form), 400,
       "Error that occur during reading payload: corrupt gzip data."},
      {"duplicate", post(form_header(), "content=x&content=y&name=z"), 400, "Parse error: duplicate field `content`."},
      {"missing", post(form_header(), "content=x"), 400, "Parse error: missing field `name`."},
      {"not latin", post(form_header("; charset=iso-8859-3"), "content=\xA5&name=y"), 400, "Encoding error."},
      // No link can be made without a Host that is text.
      {"no Host", "POST / HTTP/1.1\r\n" + form_header() + "Content-Length: 16\r\n\r\n" + form, 400,
       "Missing or invalid Host header."},
      {"no Host, HTTP/1.0", "POST / HTTP/1.0\r\n" + form_header() + "Content-Length: 16\r\n\r\n" + form, 400,
       "Missing or invalid Host header."},
      {"a Host that is not text",
       "POST / HTTP/1.1\r\nHost: h\xC3\xA9te\r\n" + form_header() + "Content-Length: 16\r\n\r\n" + form, 400,
       "Missing or invalid Host header."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = round_trip(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, c.body);
  }

  // Chunks over the limit: refused once the sum passes it, naming that sum.
  const auto chunked = round_trip(post_chunked(form_header(), form_of_size(limit + 1), 65536));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413u);
  ASSERT_TRUE(chunked->body.starts_with("URL encoded payload is larger (")) << chunked->body;
  const std::uint64_t size = std::stoull(chunked->body.substr(31));
  EXPECT_GT(size, limit);
  EXPECT_EQ(chunked->body, too_large(size));

  // The body ends with the connection, before its declared length.
  auto c = client::connect();
  ASSERT_TRUE(c);
  const std::string whole = post(form_header(), "content=x&name=y&more=1");
  ASSERT_TRUE(c->send(std::string_view(whole).substr(0, whole.size() - 5)));
  c->shutdown_write();
  const auto cut = c->receive_response();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400u);
  EXPECT_TRUE(cut->body.starts_with("Error that occur during reading payload: ")) << cut->body;

  EXPECT_FALSE(std::filesystem::exists(svc.files() / "posts.json"));
  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// What the store holds for a submission: the name and the decrypted content.
std::pair<std::string, std::string> saved_post(const service& svc, const harness::response& r) {
  const auto at = r.body.rfind("/decrypt/");
  const auto end = r.body.rfind("\">here</a>");
  if (at == std::string::npos || end == std::string::npos) return {"no link", r.body};
  const std::string path = r.body.substr(at + 9, end - at - 9);
  const std::string password = path.substr(path.find('/') + 1);
  const std::uint64_t id = std::stoull(path.substr(0, path.find('/')));
  auto all = store::get_all_posts(svc.files() / "posts.json");
  if (!all) return {"no store", all.error().description};
  for (const auto& p : all->records) {
    if (p.id == id) return {p.name, cipher::decrypt(p.crypt, password).value_or("undecryptable")};
  }
  return {"no record", path};
}

TEST(form_service, coded_converted_and_largest_bodies_are_stored) {
  service svc;
  ASSERT_TRUE(svc.start());
  struct accepted_case {
    std::string label;
    std::string request;
    std::string name;
    std::string content;
  };
  const accepted_case cases[] = {
      {"exactly the limit", post(form_header(), form_of_size(limit)), "me", std::string(limit - 16, 'a')},
      {"exactly the limit in chunks", post_chunked(form_header(), form_of_size(limit), 4000), "me",
       std::string(limit - 16, 'a')},
      {"gzip", post(form_header() + "Content-Encoding: GZIP\r\n", test::gzip("content=a+b%21&name=%C3%A9")), "\xC3\xA9",
       "a b!"},
      // Converted before escapes are decoded; escapes are UTF-8 whatever the charset.
      {"gzip and latin1", post(form_header("; charset=ISO-8859-1") + "Content-Encoding: gzip\r\n",
                               test::gzip("content=caf\xE9+%E9&name=\xE9")),
       "\xC3\xA9", "caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = round_trip(c.request);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    const auto [name, content] = saved_post(svc, *r);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(content, c.content);
  }
  EXPECT_TRUE(svc.stop().exited);
}

// About 100 KB of gzip that expands to 100 MB.
TEST(form_service, gzip_bomb_is_refused_without_its_memory) {
  service svc;
  ASSERT_TRUE(svc.start());
  const std::string bomb = test::gzip_zeros(100'000'000);
  ASSERT_LT(bomb.size(), 200'000u);

  // One accepted form first, so the peak already holds a body's worth of buffers.
  const auto warm = round_trip(post(form_header(), form_of_size(limit)));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200u);
  const long before = harness::status_kib(svc.pid(), "VmHWM:");
  ASSERT_GT(before, 0);

  const auto r = round_trip(post(form_header() + "Content-Encoding: gzip\r\n", bomb));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  ASSERT_TRUE(r->body.starts_with("URL encoded payload is larger (")) << r->body;
  EXPECT_LE(std::stoull(r->body.substr(31)), limit + http::decode_chunk_size);
  const long growth = harness::status_kib(svc.pid(), "VmHWM:") - before;
  RecordProperty("peak_rss_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, 40 * 1024) << "peak RSS grew by " << growth << " KiB";

  const auto next = round_trip(post(form_header(), "content=after&name=bomb"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_TRUE(svc.stop().exited);
}

}  // namespace
}  // namespace tolvek
