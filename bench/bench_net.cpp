/*
 * Sets up client TCP connections over IPv4, sends on them and reads a process's memory from /proc.
 * An address parsed by ipv4_address goes to open_connection, whose descriptor the caller owns and
 * must close. Limits on open files need raising before the sockets are opened. The functions share
 * no state.
 */
#include "bench_net.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tolvek::bench {

void command_line::fail(const char* why) const {
  std::fprintf(stderr, "%s: %s\n%s\n", tool, why, usage);
  std::exit(2);
}

void raise_open_files(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Room for the tool's own descriptors beside its connections.
  const rlim_t need = wanted == 0 ? limit.rlim_max : static_cast<rlim_t>(wanted) + 64;
  // The soft limit is never lowered. For 10000 wanted, need is 10064; under a hard limit of 4096
  // the soft one becomes 4096.
  if (limit.rlim_cur >= need) return;
  limit.rlim_cur = std::min(need, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<sockaddr_in> ipv4_address(std::string_view host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

int open_connection(const sockaddr_in& to, const connect_options& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  const auto fail = [fd] {
    // close() may overwrite errno, so the cause of the failure is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  };
  const int one = 1;
  if (options.source) {
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(*options.source);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return fail();
  }
  // A non-blocking connect normally reports EINPROGRESS, which counts as success here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      (options.blocking || errno != EINPROGRESS)) {
    return fail();
  }
  if (options.no_delay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send() may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<long> status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks after the field name and stops before the unit, so "VmRSS:   1234
    // kB" gives 1234.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace tolvek::bench
