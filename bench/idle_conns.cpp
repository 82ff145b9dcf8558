// Opens many keep-alive connections to an HTTP/1.1 server, sends one request on
// each and reads its answer, then holds every connection open without sending
// more, so that the server's memory per idle connection can be read off the
// difference in its resident set before and after.
//
//   idle_conns --port 8080 --count 10000 --path / --pid 1234 --pid 1235 --hold-ms 1000
//   idle_conns --port 8080 --count 64 --path / --pid 1234 --read 0 --settle-ms 3000   # clients that stop reading
//
// Prints key=value lines for scripts/bench: the summed VmRSS of the given
// processes before the first connection and while all are held, how many
// connections got an answer, and how many were still open when the memory was
// read (a server that closes idle connections early shows up there). With
// --read 0, how many had begun to get an answer instead, and the peak RSS.
#include "bench_net.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::size_t count = 10000;
  std::string path = "/";
  std::vector<int> pids;
  int hold_ms = 1000;
  int settle_ms = 200;
  bool read = true;
};

constexpr tolvek::bench::command_line cli{
    "idle_conns",
    "usage: idle_conns [--host A] [--port P] [--count N] [--path /x] [--pid PID]... "
    "[--hold-ms MS] [--settle-ms MS] [--read 0|1]"};

options parse_options(int argc, char** argv) {
  options o;
  cli.each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.port = cli.number<std::uint16_t>(value, "bad --port");
    } else if (flag == "--count") {
      o.count = cli.number<std::size_t>(value, "bad --count");
    } else if (flag == "--path") {
      o.path = value;
    } else if (flag == "--pid") {
      o.pids.push_back(cli.number<int>(value, "bad --pid"));
    } else if (flag == "--hold-ms") {
      o.hold_ms = cli.number<int>(value, "bad --hold-ms");
    } else if (flag == "--read") {
      o.read = cli.number<int>(value, "bad --read") != 0;
    } else if (flag == "--settle-ms") {
      o.settle_ms = cli.number<int>(value, "bad --settle-ms");
    } else {
      return false;
    }
    return true;
  });
  return o;
}

long total_rss_kib(const std::vector<int>& pids, std::string_view field = "VmRSS:") {
  long sum = 0;
  for (const int pid : pids) {
    const auto rss = tolvek::bench::status_kib(pid, field);
    if (!rss) {
      std::fprintf(stderr, "idle_conns: process %d has gone\n", pid);
      std::exit(1);
    }
    sum += *rss;
  }
  return sum;
}

std::optional<std::size_t> content_length(std::string_view head) {
  // Header names are matched without regard to case; the value runs to the line end.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + 17;
  while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t')) ++pos;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(head.data() + pos, head.data() + head.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

/// Reads one whole answer; its status code, or 0 when the connection failed or
/// the answer has no length to frame it.
int read_answer(int fd) {
  std::string buffer;
  char chunk[16384];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    head_end = buffer.find("\r\n\r\n");
  }
  const std::string_view head(buffer.data(), head_end);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
  const int status = cli.number<int>(head.substr(9, 3), "server sent a bad status line");
  const auto length = content_length(head);
  if (!length) return 0;
  std::size_t have = buffer.size() - head_end - 4;
  while (have < *length) {
    const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, *length - have), 0);
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
  }
  return status;
}

/// Still connected and quiet: neither an end of stream nor stray bytes waiting.
bool still_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  tolvek::bench::raise_open_files(o.count);
  const auto address = tolvek::bench::ipv4_address(o.host, o.port);
  if (!address) cli.fail("--host must be an IPv4 address");
  const sockaddr_in& to = *address;

  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                              "\r\nUser-Agent: idle_conns\r\n\r\n";

  const long before = o.pids.empty() ? 0 : total_rss_kib(o.pids);
  const auto started = std::chrono::steady_clock::now();

  // In batches well below the listen backlog: open a batch, send on each, then
  // read the answers, so the server works on many at once without refusing any.
  // With --read 0 the answers are left unread: the clients stop reading.
  constexpr std::size_t batch = 256;
  std::vector<int> fds;
  fds.reserve(o.count);
  std::size_t answered = 0;
  int last_status = 0;
  for (std::size_t first = 0; first < o.count; first += batch) {
    const std::size_t last = std::min(o.count, first + batch);
    for (std::size_t i = first; i < last; ++i) {
      const int fd = tolvek::bench::open_connection(to, {.no_delay = true});
      if (fd < 0) {
        std::fprintf(stderr, "idle_conns: connection %zu: %s\n", i, std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
      if (!tolvek::bench::send_all(fd, request)) {
        std::fprintf(stderr, "idle_conns: send on connection %zu failed\n", i);
        return 1;
      }
    }
    for (std::size_t i = first; i < last && o.read; ++i) {
      const int status = read_answer(fds[i]);
      if (status != 0) {
        ++answered;
        last_status = status;
      }
    }
  }
  const auto opened_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
  const long after = o.pids.empty() ? 0 : total_rss_kib(o.pids);
  const long peak = o.pids.empty() ? 0 : total_rss_kib(o.pids, "VmHWM:");
  const auto open = static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), still_open));
  if (!o.read) {
    // Answers under way, or refused at once: some bytes wait unread.
    const auto begun = fds.size() - open;
    std::printf("connections=%zu\nbegun=%zu\nrss_before_kib=%ld\nrss_after_kib=%ld\nrss_peak_kib=%ld\n",
                fds.size(), begun, before, after, peak);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, o.hold_ms - o.settle_ms)));
    for (const int fd : fds) close(fd);
    return 0;
  }

  std::printf("connections=%zu\nanswered=%zu\nstatus=%d\nopen_at_measure=%zu\nopen_ms=%lld\n", fds.size(), answered,
              last_status, open, static_cast<long long>(opened_ms));
  if (!o.pids.empty()) {
    std::printf("rss_before_kib=%ld\nrss_after_kib=%ld\nbytes_per_connection=%.0f\n", before, after,
                static_cast<double>(after - before) * 1024.0 / static_cast<double>(fds.size()));
  }
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, o.hold_ms - o.settle_ms)));
  for (const int fd : fds) close(fd);
  return answered == o.count && open == o.count ? 0 : 1;
}
