// Helpers for tests that run the real service binary and talk to it in raw bytes.
//
// `service` makes a temporary working directory holding an empty Files/, starts
// the binary there (TOLVEK_BINARY unless told otherwise) with the environment
// of the test plus chosen variables, waits until 127.0.0.1:8080 accepts, and
// stops it with a signal, collecting its exit status and what it wrote.
// The raw-bytes `client`, the response parser, the request and form helpers,
// the views of the socket tables and the service's answer texts come from
// tests/support, shared with the soak client and the in-process tests.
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

#include "store/post.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/forms.hpp"
#include "support/http_client.hpp"
#include "support/index_table.hpp"
#include "support/requests.hpp"
#include "support/service_texts.hpp"
#include "support/sockets.hpp"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::harness {

#if defined(__SANITIZE_THREAD__)
/// Built with ThreadSanitizer: the service runs several times slower, with a
/// shadow of all its memory, and the tests shrink their loads or widen their waits.
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

/// Raises this process's soft limit of open files towards `wanted`, as far as the
/// hard limit allows, and returns the limit now in force. Services started
/// afterwards inherit it.
std::size_t raise_open_files(std::size_t wanted);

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
  std::vector<int> cpus;  ///< the only CPUs the process may run on; empty: those of the test
};

/// The first CPU this process may run on: a service started on it alone has one worker.
[[nodiscard]] int first_cpu();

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

/// The records of `svc`'s store as the service's reader loads them; none while
/// there is no store. A store that does not load fails the calling test.
[[nodiscard]] std::vector<store::EncryptedPost> stored_posts(const service& svc);

}  // namespace tolvek::harness
