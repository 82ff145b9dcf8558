// The HTTP/1.x server: listener on 0.0.0.0:8080, one acceptor thread, one worker
// thread per physical core each with its own event loop and application, and the
// controller on the main thread (signals, stop sequence, worker supervision).
//
//   return main::run(factory);     // exit status: 0 after a stop signal, 1 on bind failure
//
// Tests build a server on a port of their own with shorter timeouts and stop it
// without signals:
//
//   main::settings s = main::settings::for_tests();
//   auto srv = main::server::bind(s, factory);        // or the bind error
//   std::thread t([&] { (*srv)->run(); });
//   ... connect to (*srv)->port() ...
//   (*srv)->stop(main::stop_kind::graceful);
//   t.join();
#pragma once

#include "http/router.hpp"
#include "main/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

namespace tolvek::main {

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

}  // namespace tolvek::main
