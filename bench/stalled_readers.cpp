// Clients that ask for a page and never read it, beside a polite visitor: the
// figure of whether a handful of cheap clients can shut the front page.
//
//   stalled_readers --port 8080 --stalled 512 --renew-s 25 --warmup-s 25 --seconds 60 --path /
//
// Each of the `stalled` connections sends one GET and reads nothing; each is
// closed and opened anew every `renew-s` seconds, their renewals spread evenly.
// After `warmup-s`, a polite visitor asks for the same page once a second, each
// time on a connection of its own (whether the visit before has ended or not),
// and reads every answer at full speed, for `seconds`.
// Its first answer, taken before the stalled clients begin, is the reference
// every later one must equal byte for byte.
//
// Prints key=value lines: how many visits there were, how many got the whole
// page, how many the busy answer, how many anything else (cut off, wrong bytes,
// no answer), their share in percent and the visits' times in milliseconds.
#include "bench_net.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  std::uint16_t port = 8080;
  std::size_t stalled = 64;
  int renew_s = 25;
  int warmup_s = 25;
  int seconds = 60;
  std::string path = "/";
  int timeout_s = 30;  ///< longest a visit may take
};

constexpr tolvek::bench::command_line cli{
    "stalled_readers",
    "usage: stalled_readers [--port P] [--stalled N] [--renew-s S] [--warmup-s S] [--seconds S] [--path /] "
    "[--timeout-s T]"};

options parse_options(int argc, char** argv) {
  options o;
  cli.each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
    if (flag == "--port") return (o.port = cli.number<std::uint16_t>(value, "bad --port")), true;
    if (flag == "--stalled") return (o.stalled = cli.number<std::size_t>(value, "bad --stalled")), true;
    if (flag == "--renew-s") return (o.renew_s = cli.number<int>(value, "bad --renew-s")), true;
    if (flag == "--warmup-s") return (o.warmup_s = cli.number<int>(value, "bad --warmup-s")), true;
    if (flag == "--seconds") return (o.seconds = cli.number<int>(value, "bad --seconds")), true;
    if (flag == "--timeout-s") return (o.timeout_s = cli.number<int>(value, "bad --timeout-s")), true;
    if (flag == "--path") return (o.path = std::string(value)), true;
    return false;
  });
  if (o.renew_s <= 0 || o.seconds <= 0 || o.path.empty() || o.path[0] != '/') cli.fail("bad option value");
  return o;
}

enum class outcome { whole, busy, other };

struct visit {
  outcome what = outcome::other;
  unsigned status = 0;
  std::string body;
  double ms = 0;
};

/// One GET on a connection of its own, read to the end of its body at full speed.
visit ask(const sockaddr_in& to, const std::string& request, clock_type::duration timeout) {
  visit v;
  const auto start = clock_type::now();
  const int fd = tolvek::bench::open_connection(to, {.no_delay = true});
  if (fd < 0) return v;
  std::string got;
  std::optional<std::size_t> body_at;
  std::size_t length = 0;
  if (tolvek::bench::send_all(fd, request)) {
    std::vector<char> buffer(1 << 20);
    while (clock_type::now() - start < timeout) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got.append(buffer.data(), static_cast<std::size_t>(n));
      if (!body_at) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        const std::string_view head(got.data(), end + 2);
        std::sscanf(got.c_str(), "HTTP/1.%*c %u", &v.status);
        const std::size_t at = head.find("\r\ncontent-length: ");
        if (at == std::string_view::npos) break;
        length = std::strtoull(head.data() + at + 18, nullptr, 10);
        got.reserve(*body_at + length);
      }
      if (got.size() >= *body_at + length) break;
    }
  }
  ::close(fd);
  v.ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  if (body_at && got.size() == *body_at + length) v.body = got.substr(*body_at);
  return v;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  tolvek::bench::raise_open_files(o.stalled + 64);
  const auto to = tolvek::bench::ipv4_address("127.0.0.1", o.port);
  if (!to) cli.fail("no address");
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto timeout = std::chrono::seconds(o.timeout_s);

  const visit reference = ask(*to, request, timeout);
  if (reference.status != 200 || reference.body.empty()) {
    std::fprintf(stderr, "stalled_readers: the reference page could not be read (status %u)\n", reference.status);
    return 1;
  }
  const std::string busy_body = "The service is busy. Please try again in a moment.";

  // The stalled clients, each renewed at its own turn of every renew period.
  std::vector<int> fds(o.stalled, -1);
  std::vector<clock_type::time_point> renew_at(o.stalled);
  const auto begin = clock_type::now();
  const auto period = std::chrono::duration_cast<clock_type::duration>(std::chrono::seconds(o.renew_s));
  for (std::size_t i = 0; i < o.stalled; ++i) {
    renew_at[i] = begin + period * static_cast<long>(i) / static_cast<long>(std::max<std::size_t>(o.stalled, 1));
  }
  bool stop = false;
  std::size_t opened = 0;
  std::size_t refused = 0;
  std::thread stalled([&] {
    while (!stop) {
      const auto now = clock_type::now();
      auto next = now + 100ms;
      for (std::size_t i = 0; i < o.stalled; ++i) {
        if (renew_at[i] <= now) {
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = tolvek::bench::open_connection(*to, {});
          if (fds[i] >= 0 && tolvek::bench::send_all(fds[i], request)) {
            ++opened;
          } else {
            ++refused;
          }
          renew_at[i] += period;
        }
        next = std::min(next, renew_at[i]);
      }
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_s));
  // Each visit begins on its second, whether the one before has ended or not.
  std::vector<visit> visits(static_cast<std::size_t>(o.seconds));
  std::vector<std::thread> visitors;
  const auto polite_begin = clock_type::now();
  for (int k = 0; k < o.seconds; ++k) {
    std::this_thread::sleep_until(polite_begin + std::chrono::seconds(k));
    visitors.emplace_back([&, k] {
      // Judged at once: a page of the large store is tens of megabytes.
      visit v = ask(*to, request, timeout);
      if (v.status == 200 && v.body == reference.body) v.what = outcome::whole;
      if (v.status == 503 && v.body == busy_body) v.what = outcome::busy;
      v.body.resize(std::min<std::size_t>(v.body.size(), 64));
      visits[static_cast<std::size_t>(k)] = std::move(v);
    });
  }
  for (auto& t : visitors) t.join();
  std::size_t whole = 0;
  std::size_t busy = 0;
  std::size_t other = 0;
  std::vector<double> times;
  for (std::size_t k = 0; k < visits.size(); ++k) {
    const visit& v = visits[k];
    times.push_back(v.ms);
    if (v.what == outcome::whole) {
      ++whole;
    } else if (v.what == outcome::busy) {
      ++busy;
    } else {
      ++other;
      std::fprintf(stderr, "visit %zu: status %u, %.0f ms\n", k, v.status, v.ms);
    }
  }
  stop = true;
  stalled.join();
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }

  std::printf("stalled=%zu\nrenew_s=%d\npage_bytes=%zu\nstalled_requests=%zu\nstalled_refused=%zu\n", o.stalled,
              o.renew_s, reference.body.size(), opened, refused);
  std::printf("visits=%zu\nwhole=%zu\nbusy=%zu\nother=%zu\nwhole_pct=%.1f\n", visits.size(), whole, busy, other,
              visits.empty() ? 0.0 : 100.0 * static_cast<double>(whole) / static_cast<double>(visits.size()));
  std::printf("visit_ms_median=%.0f\nvisit_ms_p95=%.0f\nvisit_ms_max=%.0f\n", percentile(times, 0.5),
              percentile(times, 0.95), percentile(times, 1.0));
  return 0;
}
