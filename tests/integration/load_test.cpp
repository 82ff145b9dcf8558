// Load and abuse through the real binary, on loopback and bounded in time:
// thousands of held connections (slow heads and idle keep-alives) while others
// are served, heads at the limits from many clients at once, a pipelined burst
// on one connection, and many writers of large posts at once.
//
// Figures (connections held, answer times) go to standard output; the checks
// hold to the server's own 5 s timeouts and to the bytes, never to a speed.
#include "integration/harness.hpp"
#include "main/settings.hpp"
#include "support/texts.hpp"

#include "cipher/cipher.hpp"
#include "store/detail/whole_reads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace tolvek {
namespace {

using harness::between;
using harness::client;
using harness::count_of;
using harness::millis;
using harness::service;
using harness::steady;
using namespace std::chrono_literals;

/// A GET as curl sends it, with the header lines in `extra`.
std::string get(std::string_view target, std::string_view extra = {}) {
  return harness::get_request(target, {.agent = "curl/8", .extra = extra});
}

// Many raw connections driven from one thread ----------------------------------------

/// One of many connections that a single poll loop drives.
struct held {
  int fd = -1;
  steady::time_point dialled{};    ///< before connect: the server's timers cannot start earlier
  steady::time_point connected{};
  steady::time_point asked{};     ///< before the request was sent
  steady::time_point answered{};  ///< when the first whole answer was in
  steady::time_point closed{};    ///< when the peer closed
  std::string received;
  std::size_t first_answer_size = 0;  ///< bytes of the first answer; 0 until it is whole
  std::string to_send;                ///< the trickle, one byte at a time
  std::size_t sent = 0;
  steady::time_point next_byte{};
};

void close_all(std::vector<held>& conns) {
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
}

/// Opens `n` non-blocking connections in batches small enough for the listen
/// backlog, so that no SYN is dropped and every connection is accepted at once.
std::expected<std::vector<held>, std::string> open_many(std::size_t n) {
  std::vector<held> out(n);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness::service_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::size_t batch = 256;
  for (std::size_t from = 0; from < n; from += batch) {
    const std::size_t to = std::min(n, from + batch);
    std::vector<pollfd> waiting;
    const auto dialled = steady::now();
    for (std::size_t i = from; i < to; ++i) {
      out[i].dialled = dialled;
      out[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (out[i].fd < 0) {
        close_all(out);
        return std::unexpected("socket " + std::to_string(i) + ": " + std::strerror(errno));
      }
      if (::connect(out[i].fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close_all(out);
        return std::unexpected("connect " + std::to_string(i) + ": " + std::strerror(errno));
      }
      waiting.push_back({out[i].fd, POLLOUT, 0});
    }
    for (auto& p : waiting) {
      if (::poll(&p, 1, 3000) != 1 || (p.revents & (POLLERR | POLLHUP)) != 0) {
        close_all(out);
        return std::unexpected("a connection of batch " + std::to_string(from / batch) + " did not complete");
      }
    }
    const auto now = steady::now();
    for (std::size_t i = from; i < to; ++i) out[i].connected = now;
  }
  return out;
}

/// Reads what is there; true once the peer has closed.
bool drain(held& c) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Slow heads and idle keep-alive connections, held while others are served ----------

TEST(load, held_connections_time_out_while_others_are_served) {
  constexpr std::size_t idle_count = 5000;
  constexpr std::size_t slow_count = 1000;
  const std::size_t files = harness::raise_open_files(idle_count + slow_count + 1000);
  if (files < idle_count + slow_count + 200) GTEST_SKIP() << "only " << files << " open files allowed";

  service svc;
  svc.write_file("Files/index.html", harness::plain_index_html);
  ASSERT_TRUE(svc.start());

  // Idle keep-alives: one answer each, then silence.
  auto idle = open_many(idle_count);
  ASSERT_TRUE(idle) << idle.error();
  const std::string nope = get("/nope");
  for (auto& c : *idle) {
    c.asked = steady::now();
    ASSERT_EQ(::send(c.fd, nope.data(), nope.size(), MSG_NOSIGNAL), static_cast<ssize_t>(nope.size()));
  }
  // Slow heads: a byte every second, never a whole head.
  auto slow = open_many(slow_count);
  ASSERT_TRUE(slow) << slow.error();
  const std::string trickle = "GET / HTTP/1.1\r\nHost: a\r\nX-Trickle: " + std::string(64, 't');
  for (auto& c : *slow) {
    c.to_send = trickle;
    c.next_byte = c.connected;
  }

  // Fresh requests from other clients once every idle connection has had its answer.
  std::atomic<bool> idle_answered = false;
  struct probe_result {
    std::vector<millis> times;
    std::vector<std::string> problems;
    steady::time_point done{};
  } probes;
  std::thread prober([&] {
    while (!idle_answered) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 10; ++i) {
      const auto start = steady::now();
      auto c = client::connect();
      if (!c) {
        probes.problems.push_back(c.error());
        continue;
      }
      const std::string text = "probe " + std::to_string(i);
      c->send(harness::form_post("p", text));
      const auto saved = c->receive_response(4s);
      const auto link = saved ? harness::find_link(saved->body) : std::nullopt;
      if (!link) {
        probes.problems.push_back("no link in answer " + std::to_string(i));
        continue;
      }
      c->send(get(link->path));
      const auto view = c->receive_response(4s);
      c->send(get("/"));
      const auto page = c->receive_response(4s);
      probes.times.push_back(between(start, steady::now()));
      if (!view || view->body != text + "\n") probes.problems.push_back("view " + std::to_string(i));
      if (!page || page->status != 200u) probes.problems.push_back("index " + std::to_string(i));
    }
    probes.done = steady::now();
  });

  std::vector<held*> all;
  for (auto& c : *idle) all.push_back(&c);
  for (auto& c : *slow) all.push_back(&c);
  std::vector<pollfd> polls(all.size());
  const auto give_up = steady::now() + 15s;
  std::size_t open = all.size();
  std::size_t waiting_answers = idle_count;
  while (open > 0 && steady::now() < give_up) {
    for (std::size_t i = 0; i < all.size(); ++i) polls[i] = {all[i]->closed == steady::time_point{} ? all[i]->fd : -1, POLLIN, 0};
    ::poll(polls.data(), polls.size(), 50);
    const auto now = steady::now();
    for (std::size_t i = 0; i < all.size(); ++i) {
      held& c = *all[i];
      if (polls[i].fd < 0) continue;
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const bool closed = drain(c);
        std::size_t consumed = 0;
        if (c.first_answer_size == 0 && harness::parse_response(c.received, consumed)) {
          c.first_answer_size = consumed;
          c.answered = now;
          if (i < idle_count && --waiting_answers == 0) idle_answered = true;
        }
        if (closed) {
          c.closed = now;
          --open;
          continue;
        }
      }
      if (c.sent < c.to_send.size() && now >= c.next_byte) {
        if (::send(c.fd, c.to_send.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
        c.next_byte += 1s;
      }
    }
  }
  prober.join();
  const auto deadline_passed = steady::now() >= give_up;
  close_all(*idle);
  close_all(*slow);
  ASSERT_FALSE(deadline_passed) << open << " connections were still open after 15 s";

  // Every probe was answered while all the held connections were still open.
  EXPECT_THAT(probes.problems, ::testing::IsEmpty());
  ASSERT_EQ(probes.times.size(), 10u);
  steady::time_point first_close = steady::time_point::max();
  for (const auto* c : all) first_close = std::min(first_close, c->closed);
  EXPECT_LT(probes.done, first_close) << "the probes were not served while the others were held";

  std::map<std::string, std::size_t> faults;
  millis idle_min = 1h, idle_max = 0ms, slow_min = 1h, slow_max = 0ms;
  for (const auto& c : *idle) {
    const auto answers = harness::all_responses(c.received);
    if (answers.size() != 1 || answers[0].status != 404u || c.received.size() != c.first_answer_size) {
      ++faults["idle: not exactly one 404 and a silent close"];
      continue;
    }
    // The client sees answers and closes only when its loop comes round to them,
    // which under load can be a few hundred milliseconds late: the lower bound is
    // taken from a moment before the server's timer can have started.
    idle_min = std::min(idle_min, between(c.asked, c.closed));
    idle_max = std::max(idle_max, between(c.answered, c.closed));
  }
  for (const auto& c : *slow) {
    const auto answers = harness::all_responses(c.received);
    if (answers.size() != 1 || answers[0].status != 408u || answers[0].body != "" ||
        answers[0].header("connection") != std::optional<std::string>("close")) {
      ++faults["slow: not exactly one 408 with connection: close"];
      continue;
    }
    slow_min = std::min(slow_min, between(c.dialled, c.answered));
    slow_max = std::max(slow_max, between(c.connected, c.answered));
    if (between(c.answered, c.closed) > 1s) ++faults["slow: left open after its 408"];
  }
  EXPECT_THAT(faults, ::testing::IsEmpty());
  EXPECT_GE(idle_min, 4800ms);
  EXPECT_LT(idle_max, 7000ms);
  EXPECT_GE(slow_min, 4800ms);
  EXPECT_LT(slow_max, 7000ms);
  std::sort(probes.times.begin(), probes.times.end());
  std::cout << "held " << idle_count << " idle keep-alive and " << slow_count
            << " slow connections; idle closed " << idle_min.count() << "-" << idle_max.count()
            << " ms after their request and answer, slow got 408 " << slow_min.count() << "-" << slow_max.count()
            << " ms after connecting; 10 probes of post+view+index took " << probes.times.front().count() << "-"
            << probes.times.back().count() << " ms each\n";

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// Heads at the limits, one at a time and many at once ---------------------------------

/// A GET of `target` whose head is `size` bytes, padded with fields of at most
/// 60000 bytes (a single field is held to 64 KiB); `complete` ends it.
std::string head_of_size(std::size_t size, bool complete = true, std::string_view target = "/nope") {
  std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n";
  const std::size_t end = complete ? 2 : 0;
  for (int i = 0; head.size() + end < size; ++i) {
    const std::size_t left = size - head.size() - end;
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    const std::size_t pad = std::min<std::size_t>(left - name.size() - 2, 60000);
    head += name + std::string(pad, 'p') + "\r\n";
  }
  return complete ? head + "\r\n" : head;
}

std::string with_fields(std::size_t fields, std::size_t value_size = 1) {
  std::string head = "GET /nope HTTP/1.1\r\nHost: a\r\n";
  for (std::size_t i = 1; i < fields; ++i) head += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return head + "\r\n";
}

TEST(load, heads_at_the_limits) {
  constexpr main::head_limits limits{};
  service svc;
  ASSERT_TRUE(svc.start());

  {
    SCOPED_TRACE("a head of exactly the byte limit, its last byte held back");
    const std::string head = head_of_size(limits.max_bytes);
    ASSERT_EQ(head.size(), limits.max_bytes);
    auto c = client::connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(std::string_view(head).substr(0, head.size() - 1)));
    EXPECT_FALSE(c->receive_response(300ms)) << "answered before the head was whole";
    ASSERT_TRUE(c->send(head.substr(head.size() - 1)));
    const auto r = c->receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
  }
  {
    SCOPED_TRACE("the most fields, filling most of the byte limit");
    auto c = client::connect();
    ASSERT_TRUE(c && c->send(with_fields(limits.max_fields, 1300)));
    const auto r = c->receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404u);
  }
  {
    // Together they pass the byte limit; each head is under it.
    SCOPED_TRACE("two pipelined heads of 100000 bytes in one write");
    auto c = client::connect();
    ASSERT_TRUE(c && c->send(head_of_size(100000, true, "/one") + head_of_size(100000, true, "/two")));
    const auto first = c->receive_response();
    const auto second = c->receive_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404u);
    EXPECT_EQ(second->status, 404u);
  }

  // A flood of refused heads from many clients at once, while others are served.
  struct flood_row {
    const char* what;
    std::string request;
  };
  const flood_row flood[] = {
      {"a field too many", with_fields(limits.max_fields + 1)},
      {"a field too many, of 1300 bytes each", with_fields(limits.max_fields + 1, 1300)},
      {"the byte limit without an end", head_of_size(limits.max_bytes, false)},
      {"a head a byte past the limit", head_of_size(limits.max_bytes + 1)},
  };
  std::mutex guard;
  std::map<std::string, std::size_t> refused;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (const auto& f : flood) {
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        auto c = client::connect();
        const bool sent = c && c->send(f.request);
        const auto r = sent ? c->receive_response() : std::nullopt;
        const bool closed = r && c->closed_by_peer(2s);
        const std::scoped_lock lock(guard);
        if (r && r->status == 431u && closed) {
          ++refused[f.what];
        } else {
          problems.push_back(std::string(f.what) + (r ? ": status " + std::to_string(r->status) : ": no answer"));
        }
      });
    }
  }
  std::vector<unsigned> probe_statuses;
  for (int i = 0; i < 20; ++i) {
    auto c = client::connect();
    const auto r = c && c->send(get("/")) ? c->receive_response() : std::nullopt;
    probe_statuses.push_back(r ? r->status : 0u);
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  for (const auto& f : flood) EXPECT_EQ(refused[f.what], 50u) << f.what;
  EXPECT_THAT(probe_statuses, ::testing::Each(200u));

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// A pipelined burst on one connection ------------------------------------------------

TEST(load, pipelined_burst_is_answered_whole_and_in_order) {
  service svc;
  // A template of some size, so that the answers fill the socket while requests still come.
  const std::string index = std::string(harness::plain_index_html) + std::string(20000, 'i') + "\n";
  svc.write_file("Files/index.html", index);
  struct seed_post {
    std::uint64_t id;
    std::string password;
    std::string text;
  };
  std::vector<seed_post> seeds;
  for (std::uint64_t id : {7u, 8u, 9u}) {
    seed_post s{id, std::string(64, static_cast<char>('A' + id)), "seeded " + std::to_string(id)};
    ASSERT_TRUE(store::append_post({"s", cipher::encrypt(s.text, s.password), "01/01/2024@00:00:00", id},
                                   svc.files() / "posts.json"));
    seeds.push_back(std::move(s));
  }
  ASSERT_TRUE(svc.start());

  // What each request must get back, checked in the order they were sent.
  struct expectation {
    unsigned status;
    std::string body;     ///< compared whole unless empty with `rows` set
    std::size_t rows = 0; ///< for the index: the posts it must list
    bool posts = false;
  };
  constexpr int burst = 600;
  std::string requests;
  std::vector<expectation> expected;
  std::size_t posted = 0;
  for (int i = 0; i < burst; ++i) {
    const std::string n = std::to_string(i);
    const std::string close = i == burst - 1 ? "Connection: close\r\n" : "";
    switch (i % 5) {
      case 0:
        requests += get("/decrypt/x" + n + "/p", close);
        expected.push_back({404, "can not parse \"x" + n + "\" to a u64"});
        break;
      case 1:
        requests += get("/?" + n, close);
        expected.push_back({200, "", seeds.size() + posted});
        break;
      case 2:
        requests += harness::form_post("burst", "post " + n, harness::service_host, close);
        expected.push_back({200, "", 0, true});
        ++posted;
        break;
      case 3: {
        const auto& s = seeds[static_cast<std::size_t>(i / 5) % seeds.size()];
        requests += get("/decrypt/" + std::to_string(s.id) + "/" + s.password, close);
        expected.push_back({200, s.text + "\n"});
        break;
      }
      default:
        requests += get("/nope/" + n, close);
        expected.push_back({404, ""});
    }
  }

  auto c = client::connect();
  ASSERT_TRUE(c);
  // The whole burst goes out in one call from another thread while this one reads.
  std::atomic<bool> sent = false;
  std::thread sender([&] { sent = c->send(requests); });
  std::vector<harness::post_link> links;
  std::size_t answered = 0;
  for (; answered < expected.size(); ++answered) {
    SCOPED_TRACE("request " + std::to_string(answered));
    const auto r = c->receive_response(10s);
    if (!r) break;
    const auto& e = expected[answered];
    ASSERT_EQ(r->status, e.status);
    ASSERT_EQ(r->header("content-length"), std::to_string(r->body.size()));
    if (e.posts) {
      const auto l = harness::find_link(r->body);
      ASSERT_TRUE(l) << harness::printable(r->body);
      links.push_back(*l);
    } else if (e.rows > 0) {
      ASSERT_TRUE(r->body.starts_with(index));
      ASSERT_EQ(count_of(r->body, harness::index_row_start), e.rows);
    } else {
      ASSERT_EQ(r->body, e.body);
    }
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, expected.size());
  EXPECT_TRUE(c->closed_by_peer(2s)) << "the connection: close of the last request";
  std::cout << "one connection: " << burst << " pipelined requests (" << requests.size() << " bytes) answered in order\n";

  auto all = store::get_all_posts(svc.files() / "posts.json");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->records.size(), seeds.size() + links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& r = all->records[seeds.size() + i];
    EXPECT_EQ(r.id, links[i].id) << "the posts were stored out of order";
    EXPECT_EQ(cipher::decrypt(r.crypt, links[i].password).value_or("failed"), "post " + std::to_string(5 * i + 2));
  }
  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
}

// Many writers of large posts at once ---------------------------------------------------

/// A text of `size` bytes or a little more: mostly letters and digits, with line
/// feeds, markup characters and multi-byte characters mixed in.
std::string large_text(std::mt19937_64& rng, std::size_t size) {
  return harness::mixed_text(rng, size, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                             {"\n", " ", "&", "<b>", "\"", "'", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "%", "+",
                              "\t"},
                             40);
}

TEST(load, parallel_writers_of_large_posts_leave_every_line_whole) {
  constexpr int writers = 64;
  constexpr int posts_each = 4;
  harness::raise_open_files(1024);
  service svc;
  ASSERT_TRUE(svc.start());

  struct sent {
    std::string name;
    std::string text;
    harness::post_link link;
  };
  std::mutex guard;
  std::vector<sent> saved;
  std::vector<std::string> problems;
  std::size_t body_bytes = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(w) * 7919u + 1u);
      auto c = client::connect();
      if (!c) {
        const std::scoped_lock lock(guard);
        problems.push_back("connect: " + c.error());
        return;
      }
      for (int k = 0; k < posts_each; ++k) {
        const std::size_t size = 200000 + rng() % 300000;
        std::string text = large_text(rng, size);
        // Names with what the store must escape, so that each line carries escapes.
        std::string name = "writer " + std::to_string(w) + "/" + std::to_string(k) + " \"q\"\n\\\x1b";
        const std::string request = harness::form_post(name, text);
        const auto r = c->send(request) ? c->receive_response(30s) : std::nullopt;
        const auto link = r && r->status == 200u ? harness::find_link(r->body) : std::nullopt;
        const std::scoped_lock lock(guard);
        if (!link) {
          problems.push_back("writer " + std::to_string(w) + " post " + std::to_string(k) + ": " +
                             (r ? "status " + std::to_string(r->status) : std::string("no answer")));
          return;
        }
        body_bytes += request.size();
        saved.push_back({std::move(name), std::move(text), *link});
      }
    });
  }
  // Readers load the store while the lines are being written: a load may or may
  // not see a line under way, but it never fails for it.
  std::atomic<bool> writing = true;
  std::map<unsigned, std::size_t> read_statuses;
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      std::optional<client> c;
      while (writing) {
        if (!c) {
          auto fresh = client::connect();
          if (!fresh) continue;
          c = std::move(*fresh);
        }
        const auto page = c->send(get("/")) ? c->receive_response(30s) : std::nullopt;
        const std::scoped_lock lock(guard);
        ++read_statuses[page ? page->status : 0u];
        if (!page) c.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(writers * posts_each));
  EXPECT_EQ(read_statuses.size(), 1u) << "loads beside the appends did not all answer 200";
  EXPECT_GT(read_statuses[200u], 0u);
  for (const auto& [status, n] : read_statuses) std::cout << "  index loads beside the appends: " << n << " x " << status << "\n";

  const std::string file = svc.read_file("Files/posts.json");
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), saved.size());
  EXPECT_TRUE(file.ends_with("\n"));
  auto all = store::get_all_posts(svc.files() / "posts.json");
  ASSERT_TRUE(all) << all.error().description;
  ASSERT_EQ(all->records.size(), saved.size());
  std::map<std::uint64_t, const store::EncryptedPost*> by_id;
  for (const auto& r : all->records) by_id.emplace(r.id, &r);
  ASSERT_EQ(by_id.size(), all->records.size()) << "two posts drew the same id";
  std::size_t checked = 0;
  for (const auto& s : saved) {
    const auto it = by_id.find(s.link.id);
    ASSERT_NE(it, by_id.end()) << s.link.id;
    EXPECT_EQ(it->second->name, s.name);
    EXPECT_TRUE(cipher::decrypt(it->second->crypt, s.link.password) == s.text) << "post " << s.link.id;
    ++checked;
  }
  std::cout << writers << " writers, " << saved.size() << " posts (" << body_bytes / 1000 << " kB of requests), "
            << checked << " lines checked in a store of " << file.size() / 1000 << " kB\n";

  // The service itself loads the store it wrote.
  auto c = client::connect();
  ASSERT_TRUE(c && c->send(get("/")));
  const auto page = c->receive_response(30s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(count_of(page->body, harness::index_row_start), saved.size());
  for (std::size_t i = 0; i < saved.size(); i += saved.size() / 4) {
    ASSERT_TRUE(c->send(get(saved[i].link.path)));
    const auto view = c->receive_response(30s);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->body == saved[i].text + "\n") << "view of post " << i;
  }
  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

}  // namespace
}  // namespace tolvek
