// The pages through the real binary: what a submission stores and the link it
// hands out, the view and index built from the store, and the failures an
// operator can cause (no Files/, a full disk, the time zone of the process).
#include "harness.hpp"

#include "cipher/cipher.hpp"
#include "store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace tolvek {
namespace {

using harness::client;
using harness::round_trip;
using harness::service;

/// A GET from a client that names itself `agent`; none when empty.
std::string get(std::string_view target, std::string_view agent = {}) {
  // The host sent here is the constant that the parallel test below compares the host of each
  // saved link with.
  return harness::get_request(target, {.host = harness::service_host, .agent = agent});
}

// Follows one post through the service: the form goes in, the answer's link yields id and
// password, the record in the store must carry that id and decrypt with that password, and the
// link's path is then fetched once as curl and once as a browser.
TEST(pages_service, a_submission_stores_its_record_and_its_link_opens_it) {
  service svc;
  svc.write_file("Files/header.html", harness::doctype_header_html);
  ASSERT_TRUE(svc.start());
  // The text holds a line break, markup, an ampersand, single quotes and a two-byte UTF-8 letter,
  // so the bare view must return it untouched while the page must escape everything but the line
  // break and the letter.
  const std::string content = "first line\n<b>bold</b> & 'quoted' \xC3\xA9";

  const auto saved = round_trip(harness::form_post("alice \"A\"", content));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
  // The whole list is compared, so an additional header fails the test just as a missing one does.
  EXPECT_EQ(saved->header_names(), (std::vector<std::string>{"content-length", "date"}));
  EXPECT_TRUE(saved->body.starts_with(std::string(harness::doctype_header_html) + "\nPost saved <a href=\"http://127.0.0.1:8080/decrypt/"))
      << saved->body;
  const auto l = harness::find_link(saved->body);
  ASSERT_TRUE(l) << saved->body;
  EXPECT_EQ(l->password.size(), 64u);

  const auto records = harness::stored_posts(svc);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, l->id);
  EXPECT_EQ(records[0].name, "alice \"A\"");
  // A failed decryption becomes the text "failed", which differs from the content, so it shows up
  // as an ordinary mismatch.
  EXPECT_EQ(cipher::decrypt(records[0].crypt, l->password).value_or("failed"), content);

  const auto bare = round_trip(get(l->path, "curl/8"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200u);
  EXPECT_EQ(bare->body, content + "\n");

  const auto page = round_trip(get(l->path, "Mozilla/5.0 (X11; Linux x86_64)"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->header_names(), (std::vector<std::string>{"content-length", "date"}));
  // The page is compared byte for byte. Its date comes from the stored record, not from the clock,
  // so the time at which the test runs does not matter.
  EXPECT_EQ(page->body, std::string(harness::doctype_header_html) +
                            "\n<b>Save the link to this page ! We will not store it anywhere.</b><br><br>"
                            "<i>This page can be also be accessed using curl or wget.</i><hr>\n<h2>alice &quot;A&quot;</h2>\n<i>" +
                            records[0].date +
                            "</i><br><br>\n<pre>\nfirst line\n&lt;b&gt;bold&lt;/b&gt; &amp; &#39;quoted&#39; \xC3\xA9\n</pre>\n"
                            "</body>\n</html>");

  // The captured output is part of what stop returns, so it is checked last, when it covers every
  // request above.
  const auto after = svc.stop();
  EXPECT_TRUE(after.exited && after.code == 0);
  // Nothing of the post or its link reaches the process's output.
  EXPECT_EQ(after.stderr_text, "");
  EXPECT_EQ(after.stdout_text, "");
}

TEST(pages_service, index_shows_the_template_and_one_row_per_post) {
  service svc;
  constexpr std::string_view index_html = "<body>\n<form method=\"post\" action=\"/\"></form>\n";
  svc.write_file("Files/index.html", index_html);
  ASSERT_TRUE(svc.start());

  // Asked before any post is made, and with a query, the index must still answer 200 with a table
  // that has no rows.
  const auto empty = round_trip(get("/?anything"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200u);
  EXPECT_EQ(empty->header_names(), (std::vector<std::string>{"content-length", "date"}));
  EXPECT_EQ(empty->body, std::string(index_html) + harness::index_table("") + std::string(harness::index_page_end));

  // Both posts carry the same name, which must neither merge them into one row nor appear on the
  // page.
  ASSERT_TRUE(round_trip(harness::form_post("secret name", "one")));
  ASSERT_TRUE(round_trip(harness::form_post("secret name", "two")));
  const auto records = harness::stored_posts(svc);
  ASSERT_EQ(records.size(), 2u);
  // The expected rows are built from the records in the order the store gives them, so the page
  // has to keep that order too.
  std::string rows;
  for (const auto& r : records) harness::append_index_row(rows, r.date, r.id);
  const auto two = round_trip(get("/"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, std::string(index_html) + harness::index_table(rows) + std::string(harness::index_page_end));
  EXPECT_EQ(two->body.find("secret name"), std::string::npos);
}

TEST(pages_service, failed_saves_are_told_to_the_operator_and_the_visitor) {
  // `arrange` is a plain function pointer, so its lambdas capture nothing and get the service as
  // an argument; it runs before the start, and the fault is there from the first request.
  struct row {
    const char* what;
    void (*arrange)(const service&);
    std::string_view line;
  };
  // Linux lets /dev/full be opened but fails writes to it with ENOSPC, number 28, so a full disk
  // is simulated without filling one. The removed directory gives ENOENT, number 2.
  const row rows[] = {
      {"no Files directory", [](const service& s) { std::filesystem::remove_all(s.files()); },
       "Could not save the post, got No such file or directory (os error 2)\n"},
      {"store on a full device", [](const service& s) { std::filesystem::create_symlink("/dev/full", s.files() / "posts.json"); },
       "Could not save the post, got No space left on device (os error 28)\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    service svc;
    r.arrange(svc);
    ASSERT_TRUE(svc.start());
    const auto a = round_trip(harness::form_post("n", "text that is lost"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500u);
    EXPECT_EQ(a->reason, "Internal Server Error");
    EXPECT_EQ(a->body, harness::not_saved_text);
    // The service keeps serving.
    const auto index = round_trip(get("/"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200u);
    const auto end = svc.stop();
    // Equality with a single line also shows that the index request after the failed save wrote
    // nothing to standard error.
    EXPECT_EQ(end.stderr_text, r.line);
    // The string_view makes this a comparison of text; two `const char*` would be compared by
    // address.
    if (std::string_view(r.what) == "no Files directory") {
      EXPECT_TRUE(std::filesystem::is_empty(svc.dir()));
    }
  }
}

// Adds the offset and formats the result as UTC, so the test's own time zone plays no part. For
// example, time 0 with 32400 seconds gives 01/01/1970@09:00:00.
std::string utc_offset_text(std::time_t t, long offset_seconds) {
  const std::time_t shifted = t + offset_seconds;
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%d/%m/%Y@%H:%M:%S", &tm));
}

TEST(pages_service, date_follows_the_time_zone_of_the_process) {
  struct row {
    const char* tz;
    long offset_seconds;  // fixed all year, so the test does not depend on the day it runs
  };
  // Kolkata's offset is 19800 seconds, five and a half hours, so an implementation that handles
  // only whole hours would fail.
  const row rows[] = {{"UTC", 0}, {"Asia/Tokyo", 9 * 3600}, {"Asia/Kolkata", 5 * 3600 + 1800}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tz);
    harness::service_options options;
    options.env = {{"TZ", r.tz}};
    service svc(options);
    ASSERT_TRUE(svc.start());
    const std::time_t before = std::time(nullptr);
    const auto a = round_trip(harness::form_post("n", "t"));
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(a && a->status == 200u);
    const auto records = harness::stored_posts(svc);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> possible;
    // The post was dated at some second between the two clock readings, so each second from
    // `before` through `after` is a candidate. Readings of 100 and 101 give two.
    for (std::time_t t = before; t <= after; ++t) possible.push_back(utc_offset_text(t, r.offset_seconds));
    EXPECT_THAT(possible, ::testing::Contains(records[0].date));
  }
}

TEST(pages_service, parallel_submissions_leave_one_whole_line_per_saved_post) {
  service svc;
  ASSERT_TRUE(svc.start());
  constexpr int connections = 32;
  constexpr int posts_each = 6;

  struct sent {
    std::string content;
    harness::post_link l;
  };
  // Guards `saved` and `problems`, which all the client threads append to.
  std::mutex guard;
  std::vector<sent> saved;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // `c` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, c] {
      auto conn = client::connect();
      if (!conn) {
        const std::scoped_lock lock(guard);
        problems.push_back("connect: " + conn.error());
        return;
      }
      // The filler grows from 2000 characters for the first post of connection 0 to 5012 for the
      // last of connection 31, so no two posts have fillers of equal length.
      for (int i = 0; i < posts_each; ++i) {
        // Long texts make long lines, which would show any interleaving of writes.
        const std::string content = "post " + std::to_string(c) + "/" + std::to_string(i) + " " +
                                    std::string(static_cast<std::size_t>(2000 + 97 * c + i), static_cast<char>('a' + c % 26));
        const auto r = conn->send(harness::form_post("conn " + std::to_string(c), content)) ? conn->receive_response()
                                                                                     : std::nullopt;
        // Locked only once the answer is in; holding the lock during the exchange would make the
        // connections post one at a time.
        const std::scoped_lock lock(guard);
        if (!r || r->status != 200u) {
          problems.push_back("no 200 for " + std::to_string(c) + "/" + std::to_string(i));
          return;
        }
        const auto l = harness::find_link(r->body);
        if (!l || l->host != harness::service_host) {
          problems.push_back("no link in " + harness::printable(r->body));
          return;
        }
        saved.push_back({content, *l});
      }
    });
  }
  // After the joins no thread touches the shared vectors, so they are read without the lock from
  // here on.
  for (auto& t : threads) t.join();
  EXPECT_THAT(problems, ::testing::IsEmpty());

  const std::string file = svc.read_file("Files/posts.json");
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), saved.size());
  const auto records = harness::stored_posts(svc);
  ASSERT_EQ(records.size(), saved.size());
  // The map points into `records`, which must stay alive and unchanged while it is used. `emplace`
  // ignores a repeated id, so a duplicate leaves the map smaller than the vector.
  std::map<std::uint64_t, const store::EncryptedPost*> by_id;
  for (const auto& r : records) by_id.emplace(r.id, &r);
  ASSERT_EQ(by_id.size(), records.size()) << "two posts drew the same id";
  for (const auto& s : saved) {
    // Looked up by id, because the order in which threads note their answers need not be the order
    // of lines in the store.
    const auto it = by_id.find(s.l.id);
    ASSERT_NE(it, by_id.end()) << s.l.id;
    EXPECT_EQ(cipher::decrypt(it->second->crypt, s.l.password).value_or("failed"), s.content);
  }
  const auto end = svc.stop();
  EXPECT_EQ(end.stderr_text, "");
}

}  // namespace
}  // namespace tolvek
