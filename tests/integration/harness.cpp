#include "integration/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvek::harness {
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

int remaining_ms(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<millis>(deadline - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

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
    const auto queue_colon = queues.find(':');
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
  if (inode.empty() || inode == "0") return false;
  const std::string wanted = "socket:[" + std::string(inode) + "]";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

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
    if (r.state == 0x0A && r.local_port == port && holds_socket(pid, r.inode)) return true;
  }
  return false;
}

std::optional<std::size_t> unread_by(pid_t pid, const client& c) {
  const std::uint16_t server_port = port_of(c.fd(), true);
  const std::uint16_t client_port = port_of(c.fd(), false);
  if (server_port == 0 || client_port == 0) return std::nullopt;
  for (const auto& r : tcp_table()) {
    if (r.state != 0x0A && r.local_port == server_port && r.remote_port == client_port && holds_socket(pid, r.inode)) {
      return r.rx_queue;
    }
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& done, millis timeout) {
  const auto deadline = steady::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

bool read_everything_sent(pid_t pid, const client& c, millis timeout) {
  return eventually([&] { return unread_by(pid, c) == std::optional<std::size_t>(0); }, timeout);
}

bool answer_begun(const client& c, millis timeout) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<listener> listeners_of(pid_t pid) {
  std::vector<listener> out;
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
    ask.request.idiag_states = 1U << 10;  // TCP_LISTEN
    bool done = ::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask);
    alignas(nlmsghdr) char buffer[32768];
    while (!done) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      int left = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (!holds_socket(pid, std::to_string(m->idiag_inode))) continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, m->id.idiag_src, text, sizeof text);
        out.push_back({family, text, ntohs(m->id.idiag_sport), m->idiag_wqueue});
      }
    }
    ::close(fd);
  }
  return out;
}

// Responses ------------------------------------------------------------------

std::optional<std::string> response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t response::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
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
  const std::string_view head = bytes.substr(0, head_end + 2);

  response r;
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  r.version = status_line.substr(0, sp1);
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
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = end + 2;
  }

  std::size_t length = 0;
  const bool bodiless = no_body || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (const auto cl = r.header("content-length"); cl && !bodiless) {
    if (std::from_chars(cl->data(), cl->data() + cl->size(), length).ec != std::errc{}) return std::nullopt;
  }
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
  while (auto r = parse_response(bytes, consumed)) {
    out.push_back(std::move(*r));
    bytes.remove_prefix(consumed);
  }
  return out;
}

// Forms and links --------------------------------------------------------------

std::string form_body(std::string_view name, std::string_view content) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(14 + 3 * (name.size() + content.size()));
  const auto put = [&](std::string_view text) {
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (std::isalnum(b) != 0 && b < 0x80) {
        out.push_back(c);
      } else {
        out += {'%', hex[b >> 4], hex[b & 15]};
      }
    }
  };
  out += "name=";
  put(name);
  out += "&content=";
  put(content);
  return out;
}

std::string form_post(std::string_view name, std::string_view content, std::string_view host, std::string_view extra) {
  const std::string body = form_body(name, content);
  std::string r = "POST / HTTP/1.1\r\nHost: ";
  r.append(host).append("\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
  r.append(std::to_string(body.size())).append("\r\n").append(extra).append("\r\n").append(body);
  return r;
}

std::optional<post_link> find_link(std::string_view page) {
  constexpr std::string_view opening = "\nPost saved <a href=\"http://";
  constexpr std::string_view closing = "\">here</a>";
  const auto at = page.rfind(opening);
  if (at == std::string_view::npos || !page.ends_with(closing)) return std::nullopt;
  const std::string_view href = page.substr(at + opening.size(), page.size() - at - opening.size() - closing.size());
  const auto path_at = href.find("/decrypt/");
  if (path_at == std::string_view::npos) return std::nullopt;
  post_link l;
  l.path = href.substr(path_at);
  const std::string_view rest = std::string_view(l.path).substr(9);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, l.id);
  if (ec != std::errc() || end != rest.data() + slash) return std::nullopt;
  l.password = rest.substr(slash + 1);
  return l;
}

std::size_t raise_open_files(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Client ---------------------------------------------------------------------

std::expected<client, std::string> client::connect(std::uint16_t port, millis timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  client c(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(std::string("connect: ") + std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::unexpected("connect: timed out");
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
  }
  return c;
}

client::client(client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      peer_closed_(other.peer_closed_),
      reset_(other.reset_) {}

client& client::operator=(client&& other) noexcept {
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

bool client::send(std::string_view bytes) {
  const auto deadline = steady::now() + 5s;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

void client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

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
      reset_ = errno == ECONNRESET;
      peer_closed_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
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
    if (auto r = parse_response(pending_, consumed, no_body)) {
      pending_.erase(0, consumed);
      return r;
    }
    if (!read_some(deadline)) return std::nullopt;
  }
}

bool client::closed_by_peer(millis timeout) {
  const auto deadline = steady::now() + timeout;
  const std::size_t before = pending_.size();
  while (read_some(deadline)) {
    if (pending_.size() != before) return false;
  }
  return peer_closed_ && pending_.size() == before;
}

// Service --------------------------------------------------------------------

service::service(service_options options) : options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / "tolvek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = pattern;
  work_ = root_ / "work";
  fs::create_directories(work_ / "Files");
}

service::~service() {
  if (pid_ > 0 && !wait_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void service::write_file(const fs::path& relative, std::string_view content) const {
  const auto path = work_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string service::read_file(const fs::path& relative) const { return slurp(work_ / relative); }

std::expected<void, std::string> service::launch() {
  if (pid_ > 0 && !wait_status_) return std::unexpected("already running");
  wait_status_.reset();

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{options_.binary};
  argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env_map[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : options_.env) env_map[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = (root_ / "stdout").string();
  const std::string err_path = (root_ / "stderr").string();
  const std::string work = work_.string();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

std::expected<void, std::string> service::start(millis ready_timeout) {
  if (auto launched = launch(); !launched) return launched;
  const auto deadline = steady::now() + ready_timeout;
  while (steady::now() < deadline) {
    if (!running()) return std::unexpected("the service ended at start-up: " + slurp(root_ / "stderr"));
    if (listens_on(pid_, service_port)) {
      if (auto probe = client::connect(service_port, 200ms)) return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected("port 8080 did not accept within the start-up time");
}

bool service::running() {
  if (pid_ <= 0 || wait_status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    wait_status_ = status;
    return false;
  }
  return true;
}

bool service::signal(int number) { return pid_ > 0 && !wait_status_ && ::kill(pid_, number) == 0; }

exit_status service::wait(millis timeout) {
  exit_status result;
  if (pid_ <= 0) return result;
  const auto deadline = steady::now() + timeout;
  while (running() && steady::now() < deadline) std::this_thread::sleep_for(2ms);
  if (!wait_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    wait_status_ = status;
    result.timed_out = true;
  }
  const int status = *wait_status_;
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.stdout_text = slurp(root_ / "stdout");
  result.stderr_text = slurp(root_ / "stderr");
  return result;
}

exit_status service::stop(int number, millis timeout) {
  signal(number);
  return wait(timeout);
}

}  // namespace tolvek::harness
