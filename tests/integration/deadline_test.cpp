// The total deadline of a request body through the real binary: a body whose
// bytes keep coming, each well within the 5 s of silence allowed, is still cut
// 300 s after its head with a 408, and one that ends before then is stored.
//
// It lasts five minutes, so it takes port 8080 in a network namespace of its
// own and runs beside the other tests instead of in their turn
// (tests/CMakeLists.txt gives it no port lock).
#include "integration/harness.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

namespace tolvek {
namespace {

using harness::client;
using harness::service;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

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

constexpr std::size_t form_limit = 1024000;
const std::string form_head =
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
    std::to_string(form_limit) + "\r\n\r\nname=n&content=";

// Two uploads of the largest form begin together and send a byte every 4 s.
// One sends the rest of its body 280 s after its head and is saved; the other
// goes on trickling and is told 408, no sooner than 300 s after its head was
// sent, and closed.
TEST(deadline, a_trickling_body_is_cut_300_s_after_its_head) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "five minutes of one timer; the ASan pass runs it";
#endif
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own (root), to run beside the port's other tests";
  service svc;
  svc.write_file("Files/header.html", "<p>h</p>");
  ASSERT_TRUE(svc.start());
  auto slow = client::connect();
  auto fast = client::connect();
  ASSERT_TRUE(slow && fast);
  const auto head_sent = steady::now();
  ASSERT_TRUE(slow->send(form_head) && fast->send(form_head));
  std::size_t fast_sent = form_head.size() - form_head.find("\r\n\r\n") - 4;

  std::optional<harness::response> slow_answer;
  auto slow_answered = head_sent;
  std::optional<harness::response> fast_answer;
  for (auto tick = head_sent + 4s; !slow_answer && tick < head_sent + 330s; tick += 4s) {
    // Until the tick, watch for the slow upload's answer.
    while (!slow_answer && steady::now() < tick) {
      const auto left = std::chrono::duration_cast<harness::millis>(tick - steady::now());
      slow_answer = slow->receive_response(std::max(left, harness::millis(1)));
      if (slow_answer) slow_answered = steady::now();
    }
    if (slow_answer) break;
    if (!slow->send("a")) {
      // Closed just now: its answer is there to read.
      slow_answer = slow->receive_response(5s);
      slow_answered = steady::now();
      break;
    }
    if (fast_answer) continue;
    if (tick - head_sent < 280s) {
      ASSERT_TRUE(fast->send("a"));
      ++fast_sent;
      continue;
    }
    ASSERT_TRUE(fast->send(std::string(form_limit - fast_sent, 'a'), 20s));
    fast_answer = fast->receive_response(20s);
    ASSERT_TRUE(fast_answer) << "the upload that ended in time got no answer";
  }
  if (slow_answer) {
    std::cout << "the trickling upload was answered "
              << std::chrono::duration_cast<harness::millis>(slow_answered - head_sent).count()
              << " ms after its head was sent\n";
  }

  ASSERT_TRUE(fast_answer);
  EXPECT_EQ(fast_answer->status, 200u);
  EXPECT_NE(fast_answer->body.find("Post saved"), std::string::npos);
  ASSERT_TRUE(slow_answer) << "the trickling upload was never cut";
  EXPECT_EQ(slow_answer->status, 408u);
  EXPECT_EQ(slow_answer->header("connection"), std::string("close"));
  EXPECT_GE(slow_answered - head_sent, 300s);
  EXPECT_TRUE(slow->closed_by_peer());
  // Only the upload that ended in time was stored.
  const std::string store = svc.read_file("Files/posts.json");
  EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1);
  EXPECT_TRUE(svc.stop(SIGTERM).exited);
}

}  // namespace
}  // namespace tolvek
