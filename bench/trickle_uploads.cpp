// Opens many POST / uploads of a large form to an HTTP/1.1 server, sends all of
// each body but its last bytes as fast as the server reads it, then trickles a
// byte per upload every few seconds, so that the memory the server gives bodies
// under way can be read off its resident set.
//
//   trickle_uploads --port 8080 --count 400 --size 1000000 --pid 1234 --hold-ms 20000
//
// Prints key=value lines: the server's VmRSS before the first connection, at the
// end of the hold and the largest while the uploads are held, how much of the
// bodies the client had sent by then, and how the uploads ended (answered with
// which status, closed, still open).
#include "bench_net.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::size_t count = 400;
  std::size_t size = 1000000;  ///< bytes of each form body
  std::size_t tail = 64;       ///< bytes of each body left to trickle
  int pid = 0;
  int trickle_ms = 4900;
  int hold_ms = 20000;
};

constexpr tolvek::bench::command_line cli{
    "trickle_uploads",
    "usage: trickle_uploads --pid PID [--host A] [--port P] [--count N] [--size BYTES] [--tail BYTES] "
    "[--trickle-ms MS] [--hold-ms MS]"};

options parse_options(int argc, char** argv) {
  options o;
  cli.each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.port = cli.number<std::uint16_t>(value, "bad --port");
    } else if (flag == "--count") {
      o.count = cli.number<std::size_t>(value, "bad --count");
    } else if (flag == "--size") {
      o.size = cli.number<std::size_t>(value, "bad --size");
    } else if (flag == "--tail") {
      o.tail = cli.number<std::size_t>(value, "bad --tail");
    } else if (flag == "--pid") {
      o.pid = cli.number<int>(value, "bad --pid");
    } else if (flag == "--trickle-ms") {
      o.trickle_ms = cli.number<int>(value, "bad --trickle-ms");
    } else if (flag == "--hold-ms") {
      o.hold_ms = cli.number<int>(value, "bad --hold-ms");
    } else {
      return false;
    }
    return true;
  });
  if (o.pid == 0) cli.fail("--pid is needed");
  if (o.tail == 0 || o.tail >= o.size) cli.fail("--tail must be within the body");
  return o;
}

struct upload {
  int fd = -1;
  std::size_t sent = 0;  ///< of the whole request
  std::string answer;
  bool closed = false;
};

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  tolvek::bench::raise_open_files(o.count);
  const auto to = tolvek::bench::ipv4_address(o.host, o.port);
  if (!to) cli.fail("bad --host");

  std::string body = "name=bench&content=";
  body.resize(o.size, 'a');
  const std::string request = "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(o.size) + "\r\n\r\n" + body;
  const std::size_t bulk = request.size() - o.tail;

  const auto before = tolvek::bench::status_kib(o.pid);
  if (!before) cli.fail("no such process");

  std::vector<upload> uploads(o.count);
  for (auto& u : uploads) {
    // The connect completes in the loop.
    u.fd = tolvek::bench::open_connection(*to, {.blocking = false});
    if (u.fd < 0) {
      std::perror("connect");
      return 1;
    }
  }

  // Push every body up to its tail as far as the server takes it, then a byte
  // each trickle period; read whatever the server answers.
  const auto start = steady::now();
  auto next_trickle = start + std::chrono::milliseconds(o.trickle_ms);
  std::size_t allowed = bulk;
  long peak = *before;
  std::vector<pollfd> polls(uploads.size());
  while (steady::now() - start < std::chrono::milliseconds(o.hold_ms)) {
    if (steady::now() >= next_trickle) {
      allowed = std::min(allowed + 1, request.size() - 1);  // the last byte never goes
      next_trickle += std::chrono::milliseconds(o.trickle_ms);
    }
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      const auto& u = uploads[i];
      polls[i] = {u.closed ? -1 : u.fd, static_cast<short>(POLLIN | (u.sent < allowed ? POLLOUT : 0)), 0};
    }
    poll(polls.data(), polls.size(), 50);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      auto& u = uploads[i];
      if (u.closed) continue;
      if ((polls[i].revents & POLLOUT) != 0 && u.sent < allowed) {
        const ssize_t n = send(u.fd, request.data() + u.sent, allowed - u.sent, MSG_NOSIGNAL);
        if (n > 0) u.sent += static_cast<std::size_t>(n);
      }
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char chunk[4096];
        const ssize_t n = recv(u.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          u.answer.append(chunk, static_cast<std::size_t>(n));
        } else {
          u.closed = true;
        }
      }
    }
    if (const auto rss = tolvek::bench::status_kib(o.pid)) peak = std::max(peak, *rss);
  }

  std::size_t taken = 0;
  std::size_t bulk_done = 0;
  std::size_t open = 0;
  std::map<std::string, std::size_t> statuses;
  for (const auto& u : uploads) {
    taken += u.sent;
    if (u.sent >= bulk) ++bulk_done;
    if (!u.answer.empty()) ++statuses[u.answer.substr(9, 3)];
    if (!u.closed && u.answer.empty()) ++open;
  }
  const long after = tolvek::bench::status_kib(o.pid).value_or(0);
  std::printf("uploads=%zu\nbody_bytes=%zu\nrss_before_kib=%ld\nrss_after_kib=%ld\nrss_peak_kib=%ld\n", o.count, o.size,
              *before, after, peak);
  std::printf("bytes_taken=%zu\nuploads_sent_to_tail=%zu\nstill_open_unanswered=%zu\n", taken, bulk_done, open);
  for (const auto& [status, n] : statuses) std::printf("answered_%s=%zu\n", status.c_str(), n);
  for (auto& u : uploads) close(u.fd);
  return 0;
}
