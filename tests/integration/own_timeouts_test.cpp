// The binary's own values of the timeouts that the in-process tests shorten:
// the silence allowed in a form body (5 s), the time a later request's head has
// from its first byte (5 s), and the graceful stop's limit (30 s).
//
// Each lasts from 10 s to over 30 s, so each takes port 8080 in a network
// namespace of its own and runs beside the other tests instead of in their
// turn (tests/CMakeLists.txt gives these no port lock).
#include "integration/harness.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::client;
using harness::millis;
using harness::service;
using namespace std::chrono_literals;
using harness::since;
using harness::steady;

/// Moves this process into a network namespace of its own with its loopback
/// interface up, so that the services it starts have port 8080 to themselves.
/// False where that is not allowed (no root).
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  ::close(fd);
  return up;
}

/// One piece of a client's bytes, sent `after` the previous one.
struct piece {
  millis after;
  std::string bytes;
};

/// What a client saw: the time from its last piece to the service's close, and
/// every byte that came back.
struct outcome {
  std::string failure;
  millis after_last{};
  std::string bytes;
};

outcome failed(std::string why) {
  outcome o;
  o.failure = std::move(why);
  return o;
}

/// Sends `pieces` at their times, then waits in silence for the service to
/// close the connection.
std::future<outcome> run_client(std::vector<piece> pieces) {
  return std::async(std::launch::async, [pieces = std::move(pieces)] {
    auto c = client::connect();
    if (!c) return failed(c.error());
    auto last = steady::now();
    for (const auto& p : pieces) {
      std::this_thread::sleep_for(p.after);
      if (!c->send(p.bytes)) return failed("the service closed before the piece sent after " + std::to_string(p.after.count()) + " ms");
      last = steady::now();
    }
    outcome o;
    o.bytes = c->receive_until_close(15s);
    o.after_last = since(last);
    if (!c->peer_closed()) o.failure = "not closed 15 s after the last piece";
    return o;
  });
}

const std::string form_head =
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n";

void expect_one_408(const outcome& o) {
  const auto answers = harness::all_responses(o.bytes);
  ASSERT_EQ(answers.size(), 1u) << harness::printable(o.bytes);
  EXPECT_EQ(answers[0].status, 408u);
  EXPECT_EQ(answers[0].body, "");
  EXPECT_EQ(answers[0].header("connection"), std::string("close"));
}

// A form whose body stops coming is told 408 once it has been silent for 5 s,
// however far it got and however long it took to get there. The cases run side
// by side, so the test waits about 9 s.
TEST(own_timeouts, a_silent_form_body_gets_408_after_5_s) {
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root), to run beside the port's other tests";
  service svc;
  svc.write_file("Files/header.html", "<p>h</p>");
  auto started = svc.start();
  ASSERT_TRUE(started) << started.error();
  const struct {
    const char* what;
    std::vector<piece> pieces;
  } cases[] = {
      {"no byte of the body", {{0ms, form_head + "Content-Length: 20\r\n\r\n"}}},
      {"half of a sized body", {{0ms, form_head + "Content-Length: 20\r\n\r\nname=n&co"}}},
      {"inside a chunk", {{0ms, form_head + "Transfer-Encoding: chunked\r\n\r\n14\r\nname=n&co"}}},
      {"between chunks", {{0ms, form_head + "Transfer-Encoding: chunked\r\n\r\n9\r\nname=n&co\r\n"}}},
      {"after 100-continue", {{0ms, form_head + "Content-Length: 20\r\nExpect: 100-continue\r\n\r\n"}}},
      // Bytes every 2 s for 4 s: the silence counts from the last of them.
      {"after a trickle",
       {{0ms, form_head + "Content-Length: 20\r\n\r\nna"}, {2s, "me"}, {2s, "=n"}}},
  };
  std::vector<std::future<outcome>> runs;
  for (const auto& c : cases) runs.push_back(run_client(c.pieces));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const outcome o = runs[i].get();
    ASSERT_EQ(o.failure, "");
    EXPECT_GE(o.after_last, 4500ms);
    EXPECT_LT(o.after_last, 7000ms);
    outcome answered = o;
    // The interim answer to Expect: 100-continue comes first.
    if (answered.bytes.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answered.bytes.erase(0, 25);
    expect_one_408(answered);
  }
  EXPECT_FALSE(std::filesystem::exists(svc.files() / "posts.json")) << "a cut form was stored";
  const auto end = svc.stop(SIGTERM);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.stderr_text, "");
}

// After an answer, the next request's head has 5 s from its first byte, whether
// it stalls at once or keeps trickling.
TEST(own_timeouts, a_later_head_gets_408_5_s_after_its_first_byte) {
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root), to run beside the port's other tests";
  service svc;
  auto started = svc.start();
  ASSERT_TRUE(started) << started.error();
  const struct {
    const char* what;
    std::vector<std::string> later;  ///< sent a second apart
    millis wanted_after_last;        ///< 5 s from the first byte
  } cases[] = {
      {"one byte", {"G"}, 5000ms},
      {"all but the empty line", {"GET /nope HTTP/1.1\r\nHost: a\r\n"}, 5000ms},
      {"a byte a second", {"G", "E", "T", " ", "/"}, 1000ms},
  };
  std::vector<std::future<outcome>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [later = c.later] {
      auto conn = client::connect();
      if (!conn) return failed(conn.error());
      if (!conn->send(harness::get("/nope"))) return failed("the first request was not taken");
      const auto first = conn->receive_response();
      if (!first || first->status != 404) return failed("no 404 answer to the first request");
      // Well within the keep-alive time, which ends when a byte arrives.
      std::this_thread::sleep_for(1s);
      auto last = steady::now();
      for (std::size_t i = 0; i < later.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(1s);
        if (!conn->send(later[i])) return failed("closed before piece " + std::to_string(i));
        last = steady::now();
      }
      outcome o;
      o.bytes = conn->receive_until_close(15s);
      o.after_last = since(last);
      if (!conn->peer_closed()) o.failure = "not closed 15 s after the last byte";
      return o;
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const outcome o = runs[i].get();
    ASSERT_EQ(o.failure, "");
    EXPECT_GE(o.after_last, cases[i].wanted_after_last - 500ms);
    EXPECT_LT(o.after_last, cases[i].wanted_after_last + 2000ms);
    expect_one_408(o);
  }
  const auto end = svc.stop(SIGTERM);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.stderr_text, "");
}

// A graceful stop waits for a form that keeps coming, a byte every 2 s, for 30 s,
// then closes it, and the process ends with status 0 about 300 ms later.
TEST(own_timeouts, a_graceful_stop_closes_an_unfinished_request_after_30_s) {
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root), to run beside the port's other tests";
  service svc;
  auto started = svc.start();
  ASSERT_TRUE(started) << started.error();
  auto c = client::connect();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->send(form_head + "Content-Length: 1000\r\n\r\nname=n&content="));
  ASSERT_TRUE(harness::read_everything_sent(svc.pid(), *c)) << "the head never reached the service";

  ASSERT_TRUE(svc.signal(SIGTERM));
  const auto stop_sent = steady::now();
  // The stop has begun once the listener is gone.
  ASSERT_TRUE(harness::eventually([&] { return !svc.listening(); }));
  bool closed = false;
  while (!closed && svc.running() && since(stop_sent) < 60s) {
    std::this_thread::sleep_for(2s);
    closed = !c->send("a") || c->closed_by_peer(1ms);
  }
  const auto closed_after = since(stop_sent);
  const auto end = svc.wait(10s);
  const auto ended_after = since(stop_sent);

  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.stderr_text, "");
  // The close comes at 30 s; the 2 s between bytes is how late the client can find it.
  EXPECT_GE(closed_after, 29500ms) << "the stop did not wait for the unfinished request";
  EXPECT_GE(ended_after, 29500ms);
  EXPECT_LT(ended_after, 40s);
}

}  // namespace
}  // namespace tolvek
