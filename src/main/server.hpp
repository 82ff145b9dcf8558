// The HTTP/1.x server: listener on 0.0.0.0:8080, one acceptor thread, one worker
// thread per physical core each with its own event loop and application, and the
// controller on the main thread (signals, stop sequence, worker supervision).
//
//   return server::run(factory);   // exit status: 0 after a stop signal, 1 on bind failure
//
// Tests build a server on a port of their own with shorter timeouts and stop it
// without signals:
//
//   server::settings s = server::settings::for_tests();
//   auto srv = server::server::bind(s, factory);      // or the bind error
//   std::thread t([&] { (*srv)->run(); });
//   ... connect to (*srv)->port() ...
//   (*srv)->stop(server::stop_kind::graceful);
//   t.join();
#pragma once

#include "http/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace tolvek::server {

using std::chrono::milliseconds;

/// Everything the server needs to know. The service always runs with the
/// defaults; only tests change them.
struct settings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8080;  ///< 0 lets the system pick one (tests)
  int backlog = 1024;
  /// 0: one per physical core of the CPUs this process may run on.
  std::size_t workers = 0;
  std::size_t max_connections_per_worker = 25600;
  milliseconds first_request_timeout{5000};  ///< accept to end of the first head
  milliseconds keep_alive_timeout{5000};     ///< end of an answer to the next request's first byte
  milliseconds head_timeout{5000};           ///< first byte to end of a later head
  milliseconds body_timeout{5000};           ///< longest silence while a body is read
  /// End of the head to the end of its body: the largest form (1024000 bytes)
  /// takes 146 s at a modem's 56 kbit/s, so a live client meets it with room.
  milliseconds body_total_timeout{300000};
  /// The memory all bodies being read may hold at once, in the whole process:
  /// 128 full-size forms.
  std::size_t body_memory = std::size_t{128} << 20;
  /// Longest wait for room in body_memory; then 503.
  milliseconds body_memory_wait{10000};
  milliseconds write_timeout{30000};         ///< longest time without a byte of an answer written
  milliseconds disconnect_timeout{1000};     ///< orderly close: wait for the peer's end
  std::size_t max_header_fields = 96;
  std::size_t max_head_bytes = 131072;
  /// A body that no handler reads is read and dropped up to this size;
  /// a larger one closes the connection after the answer.
  std::size_t discard_body_limit = 65536;
  /// The memory that answers being written may hold, for the whole process.
  std::size_t answer_budget = std::size_t{64} << 20;
  /// Taken from the budget before a page is built: what a built page holds at
  /// most, as a rule (the index page keeps at most 64 KiB of itself and makes
  /// the rest a window of the store at a time; a larger view page takes the
  /// rest of its room once it is built).
  std::size_t answer_allowance = std::size_t{512} << 10;
  /// The longest a request waits for room before it is told the service is busy.
  milliseconds answer_wait{10000};
  /// While requests wait for room, an answer whose reader has taken nothing
  /// for this long gives way: its connection is closed and its room goes to
  /// them. Without waiters only write_timeout applies.
  milliseconds answer_stall_limit{5000};
  milliseconds graceful_timeout{30000};  ///< per worker
  milliseconds stop_pause{300};          ///< after the workers, before the main loop ends
  bool handle_signals = true;            ///< SIGTERM, SIGINT, SIGQUIT

  /// The defaults, on a port the system picks, two workers, no signal
  /// handling: for servers that tests start inside their own process.
  [[nodiscard]] static settings for_tests();
};

enum class stop_kind {
  graceful,  ///< serve what is open, up to graceful_timeout per worker
  forced,    ///< close every connection at once
};

/// Why the listener could not be set up.
struct startup_error {
  std::error_code code;  ///< from the system; empty when there was no address
  /// The start-up error line's description: `Os { code: 98, kind: AddrInUse,
  /// message: "Address already in use" }`, or the Custom form without an address.
  [[nodiscard]] std::string describe() const;
};

class server {
 public:
  /// Creates the listener (socket, SO_REUSEADDR, bind, listen). Starts no thread.
  [[nodiscard]] static std::expected<std::unique_ptr<server>, startup_error> bind(
      const settings& s, http::application_factory factory);

  /// The port the listener is bound to.
  [[nodiscard]] std::uint16_t port() const noexcept;

  /// Starts the acceptor and the workers and runs the controller on the calling
  /// thread until the stop sequence has ended. Call once.
  void run();

  /// Begins the stop sequence as the matching signal would. Safe from any thread;
  /// a forced stop overtakes a graceful one under way.
  void stop(stop_kind kind);

  /// Bytes of the body budget that bodies being read hold now, from any thread.
  [[nodiscard]] std::size_t body_memory_used() const noexcept;

  /// True when every thread the server started has ended (after run()).
  [[nodiscard]] bool threads_ended() const noexcept;

  server(const server&) = delete;
  server& operator=(const server&) = delete;
  ~server();

  struct impl;

 private:
  explicit server(std::unique_ptr<impl> i) noexcept;
  std::unique_ptr<impl> impl_;
};

/// Starts the service and blocks until it stops. Returns the process exit status;
/// on a bind failure it has written the start-up error line to standard error.
[[nodiscard]] int run(const http::application_factory& factory);

}  // namespace tolvek::server
