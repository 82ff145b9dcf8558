// What the connection tools of scripts/bench (idle_conns, conn_burst,
// trickle_uploads) share: their command lines, the limit of open files, the
// server's address, TCP sockets to it and a server's memory read off /proc.
//
//   constexpr tolvek::bench::command_line cli{"idle_conns", "usage: idle_conns [--port P] ..."};
//   cli.each_option(argc, argv, [&](std::string_view flag, std::string_view value) {
//     if (flag == "--port") return (o.port = cli.number<std::uint16_t>(value, "bad --port")), true;
//     return false;                                            // "unknown option"
//   });
//   tolvek::bench::raise_open_files(10000);
//   auto to = tolvek::bench::ipv4_address("127.0.0.1", 8080);
//   int fd = tolvek::bench::open_connection(*to, {.no_delay = true});          // connected, blocking
//   int nb = tolvek::bench::open_connection(*to, {.blocking = false});         // connect under way
//   auto rss = tolvek::bench::status_kib(pid, "VmRSS:");
#pragma once

#include <netinet/in.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tolvek::bench {

/// A tool's command line of `--flag value` pairs. Its faults end the process
/// with status 2 after "TOOL: WHY" and the usage line on standard error.
struct command_line {
  const char* tool;
  const char* usage;

  [[noreturn]] void fail(const char* why) const;

  /// The whole of `text` as a number of type T; anything else fails with `what`.
  template <typename T>
  T number(std::string_view text, const char* what) const {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) fail(what);
    return value;
  }

  /// Hands each flag and its value to `take`, which says whether it knew the flag.
  template <typename Take>
  void each_option(int argc, char** argv, Take take) const {
    for (int i = 1; i < argc; i += 2) {
      if (i + 1 >= argc) fail("every option takes a value");
      if (!take(std::string_view(argv[i]), std::string_view(argv[i + 1]))) fail("unknown option");
    }
  }
};

/// Raises this process's soft limit of open files to `wanted` and a few more,
/// as far as the hard limit allows; 0 asks for the hard limit.
void raise_open_files(std::size_t wanted);

/// The IPv4 address `host` (dotted, no name lookup) and `port`.
[[nodiscard]] std::optional<sockaddr_in> ipv4_address(std::string_view host, std::uint16_t port);

struct connect_options {
  /// Blocking: connect() returns once connected. Otherwise the socket is
  /// non-blocking and the connect may still be under way.
  bool blocking = true;
  bool no_delay = false;
  /// A source address (host byte order) to bind first, its port chosen at
  /// connect time, so that many connections are not held to the ephemeral
  /// ports of one address.
  std::optional<std::uint32_t> source = std::nullopt;
};

/// A TCP socket to `to`, or -1 with errno set.
[[nodiscard]] int open_connection(const sockaddr_in& to, const connect_options& options);

/// Sends all of `bytes` on a blocking socket; false when the peer refused them.
bool send_all(int fd, std::string_view bytes);

/// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); nothing once the
/// process has gone.
[[nodiscard]] std::optional<long> status_kib(int pid, std::string_view field = "VmRSS:");

}  // namespace tolvek::bench
