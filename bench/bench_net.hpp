// What the connection tools of scripts/bench (idle_conns, conn_burst,
// trickle_uploads) share: the limit of open files, the server's address, TCP
// sockets to it and a server's memory read off /proc.
//
//   tolvek::bench::raise_open_files(10000);
//   auto to = tolvek::bench::ipv4_address("127.0.0.1", 8080);
//   int fd = tolvek::bench::open_connection(*to, {.no_delay = true});          // connected, blocking
//   int nb = tolvek::bench::open_connection(*to, {.blocking = false});         // connect under way
//   auto rss = tolvek::bench::status_kib(pid, "VmRSS:");
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek::bench {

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
