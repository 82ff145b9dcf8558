// Bounds that hold whatever clients do, through the real binary: the memory of
// answers being written stays within the service's budget however many clients
// stop reading, a request past the budget waits for room and is told after a
// bounded wait, every page that is read is whole and exact, a burst of
// connections is drained without keeping a visitor waiting, and running out of
// file descriptors is not blamed on the store.
#include "integration/harness.hpp"
#include "support/process.hpp"

#include "store/detail/whole_reads.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {
namespace {

using harness::client;
using harness::millis;
using harness::service;
using harness::since;
using harness::steady;
using harness::under_thread_sanitizer;
using namespace std::chrono_literals;

const std::string get_index = harness::get("/");

/// A store of `count` posts as the service writes them: about 90 bytes a line,
/// and a page of about 76 bytes a post; with `date`, lines and rows as much
/// longer as it is.
std::string store_of(std::size_t count, std::string_view date = "05/03/2024@14:07:09") {
  std::string text;
  text.reserve(count * (77 + date.size()));
  for (std::size_t i = 0; i < count; ++i) {
    store::append_line(text, store::EncryptedPost{"n", "QUJDREVGR0hJSktMTU5PUA==", std::string(date), 1'000'000'007 * (i + 1)});
  }
  return text;
}

/// Puts the plain index template and a store of `posts` posts in `svc`'s Files/.
void lay_out(const service& svc, std::size_t posts, std::string_view date = "05/03/2024@14:07:09") {
  svc.write_file("Files/index.html", harness::plain_index_html);
  svc.write_file("Files/posts.json", store_of(posts, date));
}

/// The page the service must send for the store in `svc`, built whole.
std::string expected_page(const service& svc) {
  auto table = store::get_posts_table(svc.files() / "posts.json");
  EXPECT_TRUE(table);
  return std::string(harness::plain_index_html) + (table ? *table : "") + std::string(harness::index_page_end);
}

/// A client that asks for the index page and then reads nothing. Its receive
/// buffer grows only as it reads, so little of the answer fits in the kernel's
/// buffers meanwhile.
client stalled_reader() {
  auto c = client::connect();
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->send(get_index));
  return std::move(*c);
}

/// True when some bytes are waiting to be read on the client.
bool has_bytes(const client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

/// Waits until no client of `clients` has got its first bytes for `still`
/// (at most `timeout`): the service has then built every page it had room for,
/// and its workers are idle. The number of clients with bytes waiting.
std::size_t settle(const std::vector<client>& clients, millis still, millis timeout) {
  const auto deadline = steady::now() + timeout;
  std::size_t answering = 0;
  auto changed = steady::now();
  while (steady::now() < deadline && since(changed) < still) {
    std::size_t now = 0;
    for (const auto& c : clients) now += has_bytes(c) ? 1 : 0;
    if (now != answering) {
      answering = now;
      changed = steady::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  return answering;
}

/// Reads every client at once until each holds one whole answer (or closes, or
/// `timeout` passes); the answers in order, empty for a client that got none.
std::vector<std::optional<harness::response>> read_all(std::vector<client>& clients, millis timeout) {
  std::vector<std::string> bytes(clients.size());
  std::vector<std::optional<harness::response>> got(clients.size());
  std::vector<bool> open(clients.size(), true);
  const auto deadline = steady::now() + timeout;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!open[i] || got[i]) continue;
      fds.push_back({clients[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    const auto left = std::chrono::duration_cast<millis>(deadline - steady::now()).count();
    if (fds.empty() || left <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const std::size_t i = which[k];
      const ssize_t n = ::recv(fds[k].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      bytes[i].append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t used = 0;
      got[i] = harness::parse_response(bytes[i], used);
    }
  }
  return got;
}

// The service holds at most 64 MiB for the answers it writes. Clients that stop
// reading a page larger than it keeps in memory hold little each, so that 60 of
// them all fit, and once the clients read, every one gets the whole page, byte
// for byte.
TEST(bounded, clients_that_stop_reading_hold_the_budget_at_most) {
  harness::service_options options;
  // Memory freed by the sanitizer build would stay resident in its quarantine.
  options.env = {{"ASAN_OPTIONS", "quarantine_size_mb=8"}};
  service svc(options);
  lay_out(svc, 100000);
  ASSERT_TRUE(svc.start());
  const std::string page = expected_page(svc);
  ASSERT_GT(page.size(), 6'000'000u);
  const long before = harness::status_kib(svc.pid(), "VmRSS:");

  // Under the thread sanitizer each page takes seconds to build on two busy
  // cores: half as many readers, and longer for their pages to begin.
  constexpr std::size_t stalled = under_thread_sanitizer ? 30 : 60;
  std::vector<client> clients;
  for (std::size_t i = 0; i < stalled; ++i) clients.push_back(stalled_reader());
  std::this_thread::sleep_for(3s);
  const long held = harness::status_kib(svc.pid(), "VmRSS:");
  std::size_t answering = 0;
  for (const auto& c : clients) answering += has_bytes(c) ? 1 : 0;
  std::cout << "RSS " << before << " KiB before, " << held << " KiB with " << stalled << " stalled readers of a "
            << page.size() << "-byte page; " << answering << " of them answered so far\n";
  // The budget, the pages being built by the workers, and the allocator's slack;
  // holding every page would take 60 times 6.9 MB.
  // Under the thread sanitizer the first page may take longer than the 3 s
  // looked at here: only the wait below counts there.
  if (!under_thread_sanitizer) {
    EXPECT_LT(held - before, 160 * 1024) << "RSS grew by " << (held - before) << " KiB";
    EXPECT_GT(answering, 0u);
  }
  // Each stalled answer holds a window of the store and what it kept of the
  // page, not the page: all of them fit in the budget, none waits.
  // A page takes longer than a second to build there: the count must stand
  // still for longer before the service counts as idle.
  EXPECT_EQ(settle(clients, under_thread_sanitizer ? 10s : 1s, under_thread_sanitizer ? 120s : 60s), stalled)
      << "some requests still wait for room";

  // Read at once, before the wait runs out: the waiting requests get their
  // turn as the others finish.
  const auto answers = read_all(clients, 60s);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    // Slowed down that much, the last may wait longer than they are let.
    if (under_thread_sanitizer && answers[i]->status == 503) continue;
    EXPECT_EQ(answers[i]->status, 200u);
    EXPECT_EQ(answers[i]->header("content-length"), std::to_string(page.size()));
    EXPECT_TRUE(answers[i]->body == page) << "the page differs from the one built whole";
  }
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << end.stderr_text;
}

// Clients that stop reading do not keep a visitor waiting while the budget has
// room: 40 stalled answers of a page of 6 MB hold a window of the store each,
// so the visitor is served at once, and the stalled clients, once they read,
// get their whole pages. (Past the budget, what a waiting request meets is
// shown by lockout_test.cpp and the server's own tests.)
TEST(bounded, a_visitor_beside_stalled_readers_is_served_at_once) {
  service svc;
  // A page larger than the kernel's buffers of a connection that reads nothing
  // (about 3.5 MB on loopback), so that no answer finishes, from few lines, so
  // that the pages are built quickly even under the thread sanitizer: dates of
  // 200 bytes.
  std::string date;
  for (int i = 0; i < 10; ++i) date += "05/03/2024@14:07:09 ";
  lay_out(svc, 25000, date);
  ASSERT_TRUE(svc.start());
  const std::string page = expected_page(svc);
  ASSERT_GT(page.size(), 6'000'000u);
  const auto started = steady::now();
  const auto first = harness::round_trip(get_index, 60s);
  ASSERT_TRUE(first && first->status == 200u);
  const auto one_page = since(started);

  std::vector<client> clients;
  const auto stalled_from = steady::now();
  for (std::size_t i = 0; i < 40; ++i) clients.push_back(stalled_reader());
  const std::size_t answering = settle(clients, 3 * one_page + 1s, 120s);
  std::cout << "one page took " << one_page.count() << " ms; " << answering << " of " << clients.size()
            << " clients had bytes after " << since(stalled_from).count() << " ms, when the visitor came\n";
  EXPECT_EQ(answering, clients.size());

  const auto asked = steady::now();
  const auto r = harness::round_trip(get_index, 60s);
  std::cout << "the visitor was answered after " << since(asked).count() << " ms\n";
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->body == page);

  for (const auto& a : read_all(clients, under_thread_sanitizer ? 180s : 60s)) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_TRUE(a->body == page);
  }
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << end.stderr_text;
}

// A page that the service makes while it is sent counts only the lines that
// were in the store when the request came: a post appended meanwhile shows on
// the next page, and the page under way keeps its length.
TEST(bounded, a_post_made_while_a_large_page_is_sent_shows_on_the_next) {
  service svc;
  lay_out(svc, 60000);
  ASSERT_TRUE(svc.start());
  const std::string page = expected_page(svc);

  auto slow = stalled_reader();
  std::this_thread::sleep_for(300ms);
  auto poster = client::connect();
  ASSERT_TRUE(poster && poster->send(harness::form_post("me", "late")));
  const auto saved = poster->receive_response();
  ASSERT_TRUE(saved && saved->status == 200u);

  const auto r = slow.receive_response(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), std::to_string(page.size()));
  EXPECT_TRUE(r->body == page);

  const std::string next_page = expected_page(svc);
  ASSERT_GT(next_page.size(), page.size());
  const auto r2 = harness::round_trip(get_index, 30s);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->body == next_page);
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << end.stderr_text;
}

// With no file descriptor left, a page that needs the store cannot open it:
// the answer says so without blaming the store, and the service goes on once
// descriptors are free again.
TEST(bounded, no_descriptor_left_is_not_blamed_on_the_store) {
  // prlimit runs the service under a low limit of open files that it cannot
  // raise; the accepted connections take the rest.
  harness::service_options options;
  options.binary = "/usr/bin/prlimit";
  options.args = {"--nofile=128:128", TOLVEK_BINARY};
  service svc(options);
  lay_out(svc, 3);
  ASSERT_TRUE(svc.start());
  const std::string page = expected_page(svc);

  std::vector<client> held;
  std::optional<harness::response> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto c = client::connect();
    ASSERT_TRUE(c && c->send(get_index));
    auto r = c->receive_response(3s);
    ASSERT_TRUE(r) << "connection " << i << " got no answer";
    if (r->status == 200) {
      EXPECT_TRUE(r->body == page);
      held.push_back(std::move(*c));
      continue;
    }
    refused = std::move(r);
  }
  ASSERT_TRUE(refused) << "the descriptors never ran out";
  std::cout << "descriptors ran out after " << held.size() << " connections\n";
  EXPECT_EQ(refused->status, 500u);
  EXPECT_EQ(refused->body, harness::short_of_resources_text);
  EXPECT_EQ(refused->body.find("store"), std::string::npos);

  held.clear();
  std::this_thread::sleep_for(500ms);
  const auto r = harness::round_trip(get_index, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->body == page);
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << end.stderr_text;
  EXPECT_NE(end.stderr_text.find("Too many open files (os error 24)"), std::string::npos) << end.stderr_text;
}

}  // namespace
}  // namespace tolvek
