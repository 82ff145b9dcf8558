// Helpers for tests that run the real service binary and talk to it in raw bytes.
//
// `service` makes a temporary working directory holding an empty Files/, starts
// the binary there (TOLVEK_BINARY unless told otherwise) with the environment
// of the test plus chosen variables, waits until 127.0.0.1:8080 accepts, and
// stops it with a signal, collecting its exit status and what it wrote.
// `client` is a plain TCP connection whose reads all have timeouts, so header
// case, order and absence are checked exactly as they came off the wire.
//
//   harness::service svc({.env = {{"TZ", "Europe/Oslo"}}});
//   svc.write_file("Files/index.html", "<p>hi</p>");
//   auto started = svc.start();
//   ASSERT_TRUE(started) << started.error();
//   auto c = harness::client::connect();
//   ASSERT_TRUE(c && c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
//   auto r = c->receive_response();
//   EXPECT_EQ(r->status, 200u);
//   EXPECT_EQ(r->header_names(), (std::vector<std::string>{"content-length", "date"}));
//   auto end = svc.stop(SIGTERM);
//   EXPECT_TRUE(end.exited && end.code == 0);
//
// The port is fixed, so every test that starts the binary must hold ctest's
// RESOURCE_LOCK port8080 (test_integration does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::harness {

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;

inline constexpr std::uint16_t service_port = 8080;

/// One HTTP response as it came off the wire.
struct response {
  std::string version;  ///< "HTTP/1.1"
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
  std::string body;
  std::string raw;  ///< every byte of this response

  /// The first header of that name, in any letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  /// How many headers have that name, in any letter case.
  [[nodiscard]] std::size_t count(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> header_names() const;
};

/// Parses one response at the start of `bytes`. Empty when the bytes hold no
/// complete response yet or are not one; `consumed` is then left alone. The body
/// is read by content-length (none without one, or with `no_body` for HEAD).
[[nodiscard]] std::optional<response> parse_response(std::string_view bytes, std::size_t& consumed,
                                                     bool no_body = false);

/// The bytes as an escaped one-line text, for failure messages.
[[nodiscard]] std::string printable(std::string_view bytes);

/// Every whole response at the start of `bytes`, in order (pipelined answers).
[[nodiscard]] std::vector<response> all_responses(std::string_view bytes);

/// "name=...&content=..." with every byte but ASCII letters and digits percent-escaped.
[[nodiscard]] std::string form_body(std::string_view name, std::string_view content);
/// A whole POST / carrying that form under Host `host`; `extra` holds whole
/// header lines, each ending in \r\n.
[[nodiscard]] std::string form_post(std::string_view name, std::string_view content,
                                    std::string_view host = "127.0.0.1:8080", std::string_view extra = {});

/// The link at the end of a submission page.
struct post_link {
  std::uint64_t id = 0;
  std::string password;
  std::string path;  ///< "/decrypt/<id>/<password>"
};
/// The link that ends `page`; empty when the page ends in anything else.
[[nodiscard]] std::optional<post_link> find_link(std::string_view page);

/// Raises this process's soft limit of open files towards `wanted`, as far as the
/// hard limit allows, and returns the limit now in force. Services started
/// afterwards inherit it.
std::size_t raise_open_files(std::size_t wanted);

class client {
 public:
  /// Connects to 127.0.0.1:`port`.
  [[nodiscard]] static std::expected<client, std::string> connect(std::uint16_t port = service_port,
                                                                  millis timeout = 2s);

  client(client&& other) noexcept;
  client& operator=(client&& other) noexcept;
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client();

  /// Sends all of `bytes`; false when the connection refused them.
  bool send(std::string_view bytes);
  void shutdown_write();

  /// Reads until the peer closes or `timeout` passes; returns what had not been
  /// consumed yet plus everything read. peer_closed() tells which of the two.
  [[nodiscard]] std::string receive_until_close(millis timeout = 5s);

  /// Reads until one whole response is there and returns it; empty on timeout,
  /// on the peer's close before a whole response, or on bytes that are no
  /// response. Bytes after it stay for the next call (pipelining).
  [[nodiscard]] std::optional<response> receive_response(millis timeout = 5s, bool no_body = false);

  /// Waits for the peer to close: true when it did within `timeout` without
  /// sending anything more; bytes that come instead are kept in pending().
  [[nodiscard]] bool closed_by_peer(millis timeout = 5s);

  [[nodiscard]] bool peer_closed() const noexcept { return peer_closed_; }
  /// True when the peer reset the connection.
  [[nodiscard]] bool reset_by_peer() const noexcept { return reset_; }
  /// Received and not yet consumed.
  [[nodiscard]] const std::string& pending() const noexcept { return pending_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  explicit client(int fd) noexcept : fd_(fd) {}
  /// One read of whatever is there, waiting until `deadline`. False on timeout or close.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool peer_closed_ = false;
  bool reset_ = false;
};

// What a process has made of its connections, read from the system's socket
// tables, so that a test waits for the event itself and not for a guessed time.

/// True when process `pid` holds a socket listening on TCP `port`.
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

/// How the service process ended.
struct exit_status {
  bool exited = false;     ///< by exit(); then `code` holds the status
  int code = -1;
  int signal = 0;          ///< the signal that ended it, when not exited
  bool timed_out = false;  ///< it had to be killed after the wait
  std::string stdout_text;
  std::string stderr_text;
};

struct service_options {
  std::vector<std::string> args;                          ///< after the program name
  std::vector<std::pair<std::string, std::string>> env;  ///< set in the child on top of the test's own
  std::string binary = TOLVEK_BINARY;
};

class service {
 public:
  /// Makes the working directory (with an empty Files/); starts nothing.
  explicit service(service_options options = {});
  service(const service&) = delete;
  service& operator=(const service&) = delete;
  /// Kills a process still running and removes the directory.
  ~service();

  /// The service's working directory.
  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return work_; }
  [[nodiscard]] std::filesystem::path files() const { return work_ / "Files"; }
  /// Writes `content` to dir()/`relative`, making folders as needed.
  void write_file(const std::filesystem::path& relative, std::string_view content) const;
  /// The content of dir()/`relative`; empty when it does not exist.
  [[nodiscard]] std::string read_file(const std::filesystem::path& relative) const;

  /// launch(), then waits until the process listens on the port and the port
  /// accepts. Fails with its standard error when it ends first.
  std::expected<void, std::string> start(millis ready_timeout = 10s);
  /// Starts the process without waiting for anything.
  std::expected<void, std::string> launch();
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] bool running();
  /// True while the process holds its listener on the port.
  [[nodiscard]] bool listening() const { return pid_ > 0 && listens_on(pid_, service_port); }
  bool signal(int number);
  /// Waits for the process to end; after `timeout` it is killed (timed_out).
  exit_status wait(millis timeout = 10s);
  /// signal(number), then wait(timeout).
  exit_status stop(int number = SIGTERM, millis timeout = 10s);

 private:
  service_options options_;
  std::filesystem::path root_;
  std::filesystem::path work_;
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

}  // namespace tolvek::harness
