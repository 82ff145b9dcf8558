/*
 * Asks the kernel which sockets a process holds and what state they are in. tcp_table turns the
 * /proc tables into rows, and holds_socket ties a row to a process by looking for its inode among
 * the process's descriptors. listens_on and unread_by take a single look; eventually repeats a
 * look until it holds, which is how read_everything_sent waits on unread_by. listeners_of asks
 * over netlink instead, with holds_socket as the same filter. Nothing is kept between calls, so an
 * answer describes the moment it was taken.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <thread>

namespace tolvek::harness {
namespace fs = std::filesystem;

namespace {

/// One row of /proc/net/tcp or tcp6: a TCP socket of this network namespace.
struct tcp_row {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;         ///< 0x0A: listening
  std::size_t rx_queue = 0;   ///< received and not yet read (listening: connections waiting)
  std::string inode;          ///< "0" when no process holds it
};

/// The rows of one table, after its heading line.
void read_tcp_rows(std::istream& table, std::vector<tcp_row>& rows) {
  // The table's numbers are hexadecimal without a prefix: port 8080 stands as 1F90. A number too
  // large for its field fails as well, and the row is dropped.
  const auto hex = [](std::string_view text, auto& value) {
    return std::from_chars(text.data(), text.data() + text.size(), value, 16).ec == std::errc{};
  };
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Addresses are hex digits and a colon before the port.
    const auto local_colon = local.find(':');
    const auto remote_colon = remote.find(':');
    // The column reads tx_queue:rx_queue, so the part after the colon is the receive side.
    const auto queue_colon = queues.find(':');
    // A line cut short leaves the later strings empty. It must go before substr: npos + 1 is 0,
    // which would take the whole text for a port.
    if (local_colon == std::string::npos || remote_colon == std::string::npos || queue_colon == std::string::npos) {
      continue;
    }
    tcp_row r;
    r.inode = inode;
    if (hex(std::string_view(local).substr(local_colon + 1), r.local_port) &&
        hex(std::string_view(remote).substr(remote_colon + 1), r.remote_port) && hex(state, r.state) &&
        hex(std::string_view(queues).substr(queue_colon + 1), r.rx_queue)) {
      rows.push_back(std::move(r));
    }
  }
}

/// Every TCP socket of this network namespace, IPv4 and IPv6.
std::vector<tcp_row> tcp_table() {
  std::vector<tcp_row> rows;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    std::string heading;
    std::getline(table, heading);
    read_tcp_rows(table, rows);
  }
  return rows;
}

/// True when process `pid` has a descriptor for the socket with that inode.
bool holds_socket(pid_t pid, std::string_view inode) {
  // Inode 0 marks a socket without an owner, such as a connection not yet accepted.
  if (inode.empty() || inode == "0") return false;
  const std::string wanted = "socket:[" + std::string(inode) + "]";
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty range, so a process that is gone
  // holds nothing.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may close between the listing and this call; the link then reads as an empty
    // path and matches nothing.
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// The port in host order, or 0 when the call fails or the socket is not IPv4.
std::uint16_t port_of(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return got == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

}  // namespace

bool listens_on(pid_t pid, std::uint16_t port) {
  for (const auto& r : tcp_table()) {
    // The descriptor walk comes last because it reads a link for each descriptor; only rows that
    // already match pay for it.
    if (r.state == 0x0A && r.local_port == port && holds_socket(pid, r.inode)) return true;
  }
  return false;
}

std::optional<std::size_t> unread_by(pid_t pid, const client& c) {
  const std::uint16_t server_port = port_of(c.fd(), true);
  const std::uint16_t client_port = port_of(c.fd(), false);
  if (server_port == 0 || client_port == 0) return std::nullopt;
  for (const auto& r : tcp_table()) {
    // Seen from the server the ports are swapped: for a client on 40000 and a service on 8080 the
    // row has local 8080, remote 40000. On one machine the client's own row is in the table too,
    // the other way round. Listening rows are left out because their rx_queue counts connections,
    // not bytes.
    if (r.state != 0x0A && r.local_port == server_port && r.remote_port == client_port && holds_socket(pid, r.inode)) {
      return r.rx_queue;
    }
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& done, millis timeout) {
  const auto deadline = steady::now() + timeout;
  for (;;) {
    // Asked before the deadline is looked at, so even a zero timeout gets one try.
    if (done()) return true;
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

bool read_everything_sent(pid_t pid, const client& c, millis timeout) {
  // An empty optional is not equal to 0, so a connection not yet accepted keeps the wait going.
  return eventually([&] { return unread_by(pid, c) == std::optional<std::size_t>(0); }, timeout);
}

bool answer_begun(const client& c, millis timeout) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<listener> listeners_of(pid_t pid) {
  std::vector<listener> out;
  // A dump request names one family, so IPv4 and IPv6 are asked for in turn.
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) continue;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // Bit 10 is state 0x0A, the one listens_on looks for.
    ask.request.idiag_states = 1U << 10;  // TCP_LISTEN
    // A request that did not go out whole gets no answer to wait for; the loop is skipped and the
    // socket still closed.
    bool done = ::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask);
    alignas(nlmsghdr) char buffer[32768];
    // A dump may come in several datagrams; NLMSG_DONE marks its end.
    while (!done) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          // The break leaves only the inner loop, so done has to end the outer one.
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (!holds_socket(pid, std::to_string(m->idiag_inode))) continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, m->id.idiag_src, text, sizeof text);
        // For a listening socket idiag_wqueue carries the backlog limit rather than queued bytes.
        out.push_back({family, text, ntohs(m->id.idiag_sport), m->idiag_wqueue});
      }
    }
    ::close(fd);
  }
  return out;
}

}  // namespace tolvek::harness
