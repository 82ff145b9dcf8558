/*
 * Drives a non-blocking loopback socket with poll, so that connecting, sending and receiving are
 * bounded by timeouts. Received bytes collect in `pending_`, which read_some fills;
 * receive_response retries parse_response on that buffer until a whole response stands at its
 * front, then removes just those bytes. The parser itself touches no socket and can run on any
 * captured text. Once `peer_closed_` is set, no further recv is made, but what is already buffered
 * can still be parsed.
 */
#include "support/http_client.hpp"

#include "text/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tolvek::harness {

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever"; past the deadline, poll
// then only checks the current state.
int remaining_ms(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<millis>(deadline - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<std::string> response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t response::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += text::iequals(h.first, name) ? 1 : 0;
  return n;
}

std::vector<std::string> response::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

std::optional<response> parse_response(std::string_view bytes, std::size_t& consumed, bool no_body) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // Keeps the first "\r\n" of the blank-line marker, so the last header line ends like the others
  // and the searches for a line end below always succeed.
  const std::string_view head = bytes.substr(0, head_end + 2);

  response r;
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  r.version = status_line.substr(0, sp1);
  // The reason is optional: "HTTP/1.1 200" has no second space, and the code then runs to the end
  // of the line.
  const auto sp2 = status_line.find(' ', sp1 + 1);
  const std::string_view code = status_line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos
                                                                                          : sp2 - sp1 - 1);
  if (std::from_chars(code.data(), code.data() + code.size(), r.status).ec != std::errc{}) return std::nullopt;
  if (sp2 != std::string_view::npos) r.reason = status_line.substr(sp2 + 1);

  for (std::size_t pos = line_end + 2; pos < head.size();) {
    const auto end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view value = text::trim_ows(line.substr(colon + 1));
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }

  std::size_t length = 0;
  // These statuses carry no body even when a content-length is present; 103 / 100 is 1, for
  // example. Waiting for one would stall until the timeout.
  const bool bodiless = no_body || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (const auto cl = r.header("content-length"); cl && !bodiless) {
    if (std::from_chars(cl->data(), cl->data() + cl->size(), length).ec != std::errc{}) return std::nullopt;
  }
  // With the blank line found at 40 and a length of 5, the body starts at 44 and the response ends
  // at 49. Fewer bytes than that count as incomplete, so a caller can read more and parse again
  // from the start.
  const std::size_t total = head_end + 4 + length;
  if (bytes.size() < total) return std::nullopt;
  r.body = bytes.substr(head_end + 4, length);
  r.raw = bytes.substr(0, total);
  consumed = total;
  return r;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // The casts matter where char is signed: 0xE9 would be negative, and %X would print it as
        // FFFFFFE9, too long for the buffer of four characters and a terminator.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::vector<response> all_responses(std::string_view bytes) {
  std::vector<response> out;
  std::size_t consumed = 0;
  // Each success consumes at least the head, so the loop ends; a cut-off or malformed remainder is
  // dropped.
  while (auto r = parse_response(bytes, consumed)) {
    out.push_back(std::move(*r));
    bytes.remove_prefix(consumed);
  }
  return out;
}

std::expected<client, std::string> client::connect(std::uint16_t port, millis timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Owns the descriptor from here on, so the error returns below close it through the destructor.
  client c(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(std::string("connect: ") + std::strerror(errno));
    // A non-blocking connect finishes in the background. The socket turns writable on success and
    // on failure alike, so SO_ERROR has to tell which it was.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::unexpected("connect: timed out");
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
  }
  return c;
}

// Leaves -1 in `other`, whose destructor then closes nothing.
client::client(client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      peer_closed_(other.peer_closed_),
      reset_(other.reset_) {}

client& client::operator=(client&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    peer_closed_ = other.peer_closed_;
    reset_ = other.reset_;
  }
  return *this;
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

bool client::send(std::string_view bytes, millis timeout) {
  const auto deadline = steady::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default kill the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // EAGAIN means the send buffer is full. The wait draws on the one deadline set above, so many
    // partial writes can't stretch the timeout.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Closes only the sending half: the peer sees the end of input, and its answers can still be read.
void client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Tries recv before poll, so bytes that have already arrived are taken even when the deadline has
// passed.
bool client::read_some(steady::time_point deadline) {
  if (peer_closed_) return false;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      peer_closed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      // Any other error also ends the connection for reading, but only ECONNRESET is reported as a
      // reset.
      reset_ = errno == ECONNRESET;
      peer_closed_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // A timeout leaves `peer_closed_` unset, which is how callers tell it from a close.
    if (ready == 0) return false;
  }
}

std::string client::receive_until_close(millis timeout) {
  const auto deadline = steady::now() + timeout;
  while (read_some(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::optional<response> client::receive_response(millis timeout, bool no_body) {
  const auto deadline = steady::now() + timeout;
  for (;;) {
    std::size_t consumed = 0;
    // Parsing comes before reading, so a pipelined response left by an earlier call is returned
    // without touching the socket.
    if (auto r = parse_response(pending_, consumed, no_body)) {
      pending_.erase(0, consumed);
      return r;
    }
    if (!read_some(deadline)) return std::nullopt;
  }
}

bool client::closed_by_peer(millis timeout) {
  const auto deadline = steady::now() + timeout;
  // Bytes buffered before the call don't count against the peer; only growth beyond this size
  // does.
  const std::size_t before = pending_.size();
  while (read_some(deadline)) {
    if (pending_.size() != before) return false;
  }
  return peer_closed_ && pending_.size() == before;
}

}  // namespace tolvek::harness
