// Clients that ask for the index page and never read cannot shut it for the
// others, through the real binary: each holds little of the answer budget, and
// once they hold all of it, a request that waits for room gets the room of
// those stalled longest. A polite visitor is served in full meanwhile, a slow
// reader that keeps reading keeps its answer, and a stalled client whose answer
// was broken off got nothing but a true beginning of it.
#include "integration/harness.hpp"

#include "store/detail/whole_reads.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::millis;
using harness::service;
using harness::since;
using harness::steady;
using harness::under_thread_sanitizer;
using namespace std::chrono_literals;

const std::string get_index = harness::get("/");

/// A store of `count` posts as the service writes them, with a page of about
/// 76 bytes a post.
std::string store_of(std::size_t count) {
  std::string text;
  text.reserve(count * 96);
  for (std::size_t i = 0; i < count; ++i) {
    store::append_line(text, store::EncryptedPost{"n", "QUJDREVGR0hJSktMTU5PUA==", "05/03/2024@14:07:09",
                                                  1'000'000'007 * (i + 1)});
  }
  return text;
}

/// A raw connection to the service that reads only when told to.
class raw_conn {
 public:
  /// `receive_buffer`: when not 0, the socket's receive buffer, set before it
  /// connects so that the window it offers stays that small.
  explicit raw_conn(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(harness::service_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  raw_conn(raw_conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), got_(std::move(o.got_)) {}
  raw_conn(const raw_conn&) = delete;
  raw_conn& operator=(const raw_conn&) = delete;
  ~raw_conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool send(std::string_view bytes) const {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Reads at most `most` bytes of what is there within `wait`; false once the
  /// service has closed (or reset) the connection.
  bool read_some(std::size_t most, millis wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return true;
    std::string buffer(most, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), most, 0);
    if (n <= 0) return false;
    got_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }
  [[nodiscard]] const std::string& got() const noexcept { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

/// What a client received, judged against the page the service must send.
enum class received { whole_page, busy, true_beginning, wrong };

received judge(std::string_view bytes, const std::string& page) {
  std::size_t used = 0;
  if (auto r = harness::parse_response(bytes, used)) {
    if (used != bytes.size()) return received::wrong;
    if (r->status == 200 && r->body == page && r->header("content-length") == std::to_string(page.size())) {
      return received::whole_page;
    }
    if (r->status == 503 && r->body == harness::busy_text) return received::busy;
    return received::wrong;
  }
  // Cut off: a 200 head that announces the page's length, then a beginning of it.
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return bytes.empty() ? received::true_beginning : received::wrong;
  const std::string_view head = bytes.substr(0, end + 4);
  const std::string_view body = bytes.substr(end + 4);
  if (!head.starts_with("HTTP/1.1 200 OK\r\n")) return received::wrong;
  if (head.find("\r\ncontent-length: " + std::to_string(page.size()) + "\r\n") == std::string_view::npos) {
    return received::wrong;
  }
  return std::string_view(page).starts_with(body) ? received::true_beginning : received::wrong;
}

// More clients than the answer budget holds ask for a page of 5.2 MB and read
// nothing, so that later requests wait for room (the kernel's buffers take
// about 3.5 MB of each answer; a template of 1 MiB, which every answer holds
// while it is written, makes the answers few enough to fill the budget fast). A visitor who asks once a
// second gets the whole page every time; so does a slow reader that came
// before them and takes a little every tenth of a second. Every stalled
// client got the whole page, the busy answer or a true beginning of the page.
TEST(lockout, stalled_readers_do_not_shut_the_index_page) {
  harness::raise_open_files(4096);
  service svc;
  const std::string index_html = std::string(harness::plain_index_html) + std::string(1 << 20, 'x') + "\n";
  svc.write_file("Files/index.html", index_html);
  svc.write_file("Files/posts.json", store_of(60000));
  ASSERT_TRUE(svc.start());
  auto table = store::get_posts_table(svc.files() / "posts.json");
  ASSERT_TRUE(table);
  const std::string page = index_html + *table + std::string(harness::index_page_end);
  ASSERT_GT(page.size(), 5'000'000u);

  // Each stalled answer holds the template, a window of the store and what it
  // kept of the page, some 2 MiB of the 64 MiB: 64 of them are more than fit.
  // Their small receive buffers keep the kept part from going into the
  // kernel's socket buffers at once, as a far client's closed window does
  // (on loopback a client that reads nothing would otherwise take megabytes).
  constexpr std::size_t stalled_count = 64;
  constexpr int small_window = 16384;
  // The slow reader comes first, so that its answer holds room all along.
  raw_conn slow;
  ASSERT_TRUE(slow.send(get_index));
  std::vector<raw_conn> stalled;
  for (std::size_t i = 0; i < stalled_count; ++i) {
    stalled.emplace_back(small_window);
    ASSERT_TRUE(stalled.back().send(get_index)) << "stalled client " << i;
  }
  // Until the stalled answers have gone some seconds without progress (the
  // sanitizer's build takes longer to fill their sockets); the slow reader
  // reads on meanwhile.
  bool slow_open = true;
  const auto settle = under_thread_sanitizer ? 12s : 5s;
  for (const auto start = steady::now(); slow_open && since(start) < settle;) slow_open = slow.read_some(16384, 100ms);

  // The visitor asks once a second for 12 s, while the slow reader reads.
  constexpr int visits = 12;
  int whole = 0;
  std::vector<std::string> faults;
  for (int v = 0; v < visits; ++v) {
    const auto asked = steady::now();
    std::optional<harness::response> r;
    std::thread visitor([&] { r = harness::round_trip(get_index, under_thread_sanitizer ? 40s : 15s); });
    while (since(asked) < 1s) {
      if (slow_open) slow_open = slow.read_some(16384, 100ms);
      else std::this_thread::sleep_for(100ms);
    }
    visitor.join();
    if (!r) {
      faults.push_back("visit " + std::to_string(v) + ": no answer");
    } else if (r->status != 200 || r->body != page) {
      faults.push_back("visit " + std::to_string(v) + ": status " + std::to_string(r->status) + ", " +
                       std::to_string(r->body.size()) + " bytes: " + harness::printable(r->body.substr(0, 80)));
    } else {
      ++whole;
    }
    std::cout << "visit " << v << ": " << (r ? std::to_string(r->status) : std::string("none")) << " after "
              << since(asked).count() << " ms\n";
  }
  EXPECT_EQ(whole, visits);
  for (const auto& f : faults) ADD_FAILURE() << f;

  // The slow reader reads on to the end of its page.
  const auto reading = steady::now();
  while (slow_open && slow.got().size() < page.size() + 200 && since(reading) < 60s) {
    slow_open = slow.read_some(1 << 20, 100ms);
    std::size_t used = 0;
    if (harness::parse_response(slow.got(), used)) break;
  }
  EXPECT_EQ(judge(slow.got(), page), received::whole_page)
      << "the slow reader got " << slow.got().size() << " bytes: "
      << harness::printable(std::string_view(slow.got()).substr(0, 120));

  // The stalled clients read now: each gets what is left for it.
  std::size_t counts[4] = {};
  for (auto& c : stalled) {
    const auto start = steady::now();
    while (since(start) < 30s && c.read_some(1 << 20, 2s)) {
      std::size_t used = 0;
      if (harness::parse_response(c.got(), used)) break;
    }
    ++counts[static_cast<int>(judge(c.got(), page))];
  }
  std::cout << "stalled clients: " << counts[0] << " whole pages, " << counts[1] << " busy, " << counts[2]
            << " broken off, " << counts[3] << " wrong\n";
  EXPECT_EQ(counts[static_cast<int>(received::wrong)], 0u);
  // More than fit: some gave way, or waited and were told.
  EXPECT_GT(counts[1] + counts[2], 0u);

  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << end.stderr_text;
}

}  // namespace
}  // namespace tolvek
