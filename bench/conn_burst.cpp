// Opens a burst of connections to an HTTP/1.1 server as fast as a few processes can,
// sends one request on each and waits for every answer, while a visitor who
// arrives in the middle of the burst asks for a page on a connection of its own
// and times its answer. The listen queue's overflows are read off the kernel's
// counters (of the network namespace the tool runs in) before and after.
//
//   conn_burst --port 8080 --count 30000 --procs 4 --path /x --visitor-path / --visitors 5
//
// Prints key=value lines for scripts/bench: how many connections got their
// answer, how long until the last did, each visitor's wait in milliseconds and
// their median, and the ListenOverflows and ListenDrops of the burst.
#include "bench_net.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
  std::uint16_t port = 8080;
  std::size_t count = 30000;
  std::string path = "/x";
  std::string visitor_path = "/";
  std::size_t visitors = 5;
  /// Source addresses 127.0.0.1 .. 127.0.0.N, so the burst is not held back by
  /// the ephemeral ports of a single address.
  int sources = 4;
  int timeout_s = 60;
  /// Processes that open the burst side by side, each with its own descriptors.
  std::size_t procs = 4;
};

constexpr tolvek::bench::command_line cli{
    "conn_burst",
    "usage: conn_burst [--port P] [--count N] [--path /x] [--visitor-path /] [--visitors V] "
    "[--sources S] [--procs N] [--timeout-s T]"};

options parse_options(int argc, char** argv) {
  options o;
  cli.each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--port") {
      o.port = cli.number<std::uint16_t>(value, "bad --port");
    } else if (flag == "--count") {
      o.count = cli.number<std::size_t>(value, "bad --count");
    } else if (flag == "--path") {
      o.path = value;
    } else if (flag == "--visitor-path") {
      o.visitor_path = value;
    } else if (flag == "--visitors") {
      o.visitors = cli.number<std::size_t>(value, "bad --visitors");
    } else if (flag == "--sources") {
      o.sources = cli.number<int>(value, "bad --sources");
    } else if (flag == "--procs") {
      o.procs = cli.number<std::size_t>(value, "bad --procs");
    } else if (flag == "--timeout-s") {
      o.timeout_s = cli.number<int>(value, "bad --timeout-s");
    } else {
      return false;
    }
    return true;
  });
  if (o.sources < 1 || o.sources > 250) cli.fail("--sources must be 1..250");
  if (o.procs < 1) cli.fail("--procs must be at least 1");
  return o;
}

/// TcpExt counters of /proc/net/netstat: the line of names, then the line of values.
long netstat_counter(std::string_view name) {
  std::ifstream in("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string key;
    std::string value;
    while (n >> key && v >> value) {
      if (key == name) return std::strtol(value.c_str(), nullptr, 10);
    }
  }
  return -1;
}

/// True once `text` holds a whole answer: its head and content-length bytes.
bool whole_answer(const std::string& text) {
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string lower = text.substr(0, head_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("content-length:");
  if (at == std::string::npos) return true;
  const std::size_t length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
  return text.size() >= head_end + 4 + length;
}

/// One visitor: connect, ask, read the whole answer; milliseconds, or -1.
double visit(const sockaddr_in& to, const std::string& request, int timeout_s) {
  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::seconds(timeout_s);
  // A blocking connect, as a browser's: its SYN is retried by the kernel when
  // the listen queue drops it.
  const int fd = tolvek::bench::open_connection(to, {});
  if (fd < 0) return -1;
  if (!tolvek::bench::send_all(fd, request)) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buffer[65536];
  while (!whole_answer(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!whole_answer(got)) return -1;
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct conn {
  int fd = -1;
  bool sent = false;
  bool done = false;
  std::string got;
};

/// What one burst process saw.
struct share {
  std::atomic<std::size_t> issued{0};  ///< connects started, by every process
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::int64_t> last_answer_ns{0};  ///< since the start
  std::atomic<std::int64_t> opened_ns{0};       ///< the slowest process's last connect
};

/// One process's part of the burst: `count` connections, each with one request,
/// until every one is answered or the deadline passes.
void burst(const options& o, std::size_t first, std::size_t count, const sockaddr_in& to, const std::string& request,
           clock_type::time_point start, share& out) {
  const auto deadline = start + std::chrono::seconds(o.timeout_s);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<conn> conns(count);
  std::size_t finished = 0;
  const auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count();
  };
  const auto finish = [&](conn& c, bool answered) {
    c.done = true;
    ++finished;
    ::close(c.fd);
    c.got = {};
    if (!answered) {
      out.failed.fetch_add(1);
      return;
    }
    out.answered.fetch_add(1);
    const std::int64_t now = since_start();
    std::int64_t seen = out.last_answer_ns.load();
    while (seen < now && !out.last_answer_ns.compare_exchange_weak(seen, now)) {
    }
  };
  epoll_event events[1024];
  const auto serve_events = [&](int wait_ms) {
    const int n = ::epoll_wait(ep, events, 1024, wait_ms);
    for (int i = 0; i < n; ++i) {
      conn& c = conns[events[i].data.u64];
      if (c.done) continue;
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0 && !c.sent) {
        finish(c, false);
        continue;
      }
      if (!c.sent && (events[i].events & EPOLLOUT) != 0) {
        c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        epoll_event e{EPOLLIN, {.u64 = events[i].data.u64}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got > 0) c.got.append(buffer, static_cast<std::size_t>(got));
      if (got <= 0) {
        finish(c, false);
      } else if (whole_answer(c.got)) {
        finish(c, true);
      }
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto source = 0x7F000001u + static_cast<std::uint32_t>((first + i) % static_cast<std::size_t>(o.sources));
    conns[i].fd = tolvek::bench::open_connection(to, {.blocking = false, .source = source});
    out.issued.fetch_add(1);
    if (conns[i].fd < 0) {
      conns[i].done = true;
      ++finished;
      out.failed.fetch_add(1);
      continue;
    }
    epoll_event e{EPOLLOUT, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &e);
    // Answers are taken in as they come, so that the client holds few
    // descriptors and is no bottleneck.
    if (i % 256 == 255) serve_events(0);
  }
  const std::int64_t opened = since_start();
  std::int64_t seen = out.opened_ns.load();
  while (seen < opened && !out.opened_ns.compare_exchange_weak(seen, opened)) {
  }
  while (finished < count && clock_type::now() < deadline) serve_events(100);
  for (auto& c : conns) {
    if (!c.done) ::close(c.fd);
  }
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  tolvek::bench::raise_open_files(0);
  const sockaddr_in to = *tolvek::bench::ipv4_address("127.0.0.1", o.port);
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: burst\r\n\r\n";
  const std::string visitor_request = "GET " + o.visitor_path + " HTTP/1.1\r\nHost: visitor\r\n\r\n";

  // Shared with the burst processes, which each have their own descriptors.
  void* memory = ::mmap(nullptr, sizeof(share), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) cli.fail("no shared memory");
  share& shared = *new (memory) share;
  int go[2];
  if (::pipe(go) != 0) cli.fail("no pipe");

  const long overflows_before = netstat_counter("ListenOverflows");
  const long drops_before = netstat_counter("ListenDrops");
  std::vector<pid_t> children;
  const auto start_of = [](const char* bytes) {
    std::int64_t ns = 0;
    std::memcpy(&ns, bytes, sizeof ns);
    return clock_type::time_point(clock_type::duration(ns));
  };
  for (std::size_t p = 0; p < o.procs; ++p) {
    const std::size_t first = o.count * p / o.procs;
    const std::size_t count = o.count * (p + 1) / o.procs - first;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char bytes[sizeof(std::int64_t)];
      if (::read(go[0], bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) std::_Exit(1);
      burst(o, first, count, to, request, start_of(bytes), shared);
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::seconds(o.timeout_s);
  for (std::size_t p = 0; p < o.procs; ++p) {
    const std::int64_t ns = start.time_since_epoch().count();
    char bytes[sizeof ns];
    std::memcpy(bytes, &ns, sizeof ns);
    if (::write(go[1], bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) cli.fail("pipe write");
  }

  // The visitors come one after another while the middle of the burst is being
  // opened, from 40% to 60% of it.
  std::vector<double> visitor_ms(o.visitors, -1);
  std::vector<std::thread> visitors;
  for (std::size_t v = 0; v < o.visitors; ++v) {
    const std::size_t at = o.count * 2 / 5 + (o.visitors > 1 ? o.count / 5 * v / (o.visitors - 1) : 0);
    while (shared.issued.load() < at && clock_type::now() < deadline) std::this_thread::yield();
    visitors.emplace_back([&, v] { visitor_ms[v] = visit(to, visitor_request, o.timeout_s); });
  }
  for (auto& t : visitors) t.join();
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

  const long overflows = netstat_counter("ListenOverflows") - overflows_before;
  const long drops = netstat_counter("ListenDrops") - drops_before;
  std::vector<double> sorted = visitor_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("count=%zu\nprocs=%zu\nanswered=%zu\nfailed=%zu\nopen_ms=%.1f\nall_answered_ms=%.1f\n", o.count,
              o.procs, shared.answered.load(), shared.failed.load(), static_cast<double>(shared.opened_ns.load()) / 1e6,
              static_cast<double>(shared.last_answer_ns.load()) / 1e6);
  for (std::size_t v = 0; v < visitor_ms.size(); ++v) std::printf("visitor%zu_ms=%.2f\n", v, visitor_ms[v]);
  std::printf("visitor_median_ms=%.2f\nvisitor_max_ms=%.2f\nlisten_overflows=%ld\nlisten_drops=%ld\n",
              sorted.empty() ? 0.0 : sorted[sorted.size() / 2], sorted.empty() ? 0.0 : sorted.back(), overflows,
              drops);
  return 0;
}
