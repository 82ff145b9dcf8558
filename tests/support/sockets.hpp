// What a process has made of its TCP connections, read from the system's socket
// tables (/proc/net/tcp, tcp6 and sock_diag), so that a test waits for the event
// itself (the server has accepted a connection and read what was sent on it, its
// listener is gone, an answer has begun) and not for a guessed time. Works for
// the service binary and for a server inside the test process alike.
//
//   auto c = harness::client::connect();
//   c->send("GET / HTTP/1.1\r\n");
//   ASSERT_TRUE(harness::read_everything_sent(svc.pid(), *c));   // the head is under way
//   svc.signal(SIGTERM);
//   ASSERT_TRUE(harness::eventually([&] { return !harness::listens_on(svc.pid(), 8080); }));
#pragma once

#include "support/http_client.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::harness {

/// True when process `pid` holds a socket listening on TCP `port`, IPv4 or IPv6:
/// with other programs about, a port that accepts may not be ours.
[[nodiscard]] bool listens_on(pid_t pid, std::uint16_t port);

/// The server end of `c`'s connection as process `pid` holds it: the bytes sent
/// on it that the process has not read yet. Empty while the process has not
/// accepted the connection, and again once it has closed its descriptor.
[[nodiscard]] std::optional<std::size_t> unread_by(pid_t pid, const client& c);

/// Polls `done` every few milliseconds until it holds (true) or `timeout` passes.
[[nodiscard]] bool eventually(const std::function<bool()>& done, millis timeout = 5s);

/// Waits until process `pid` has accepted `c`'s connection and read every byte
/// sent on it so far.
[[nodiscard]] bool read_everything_sent(pid_t pid, const client& c, millis timeout = 5s);

/// Waits until the first byte of an answer can be read on `c`, reading nothing.
[[nodiscard]] bool answer_begun(const client& c, millis timeout = 5s);

/// A listening TCP socket of a process.
struct listener {
  int family = 0;  ///< AF_INET or AF_INET6
  std::string address;
  std::uint16_t port = 0;
  unsigned backlog = 0;  ///< as listen() set it, capped by net.core.somaxconn
};
/// Every TCP socket that process `pid` listens on, IPv4 and IPv6.
[[nodiscard]] std::vector<listener> listeners_of(pid_t pid);

}  // namespace tolvek::harness
