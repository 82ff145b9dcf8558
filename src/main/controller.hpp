// The server's controller on the main thread: it starts the workers and the
// acceptor, takes the stop signals (blocked in every thread, and waited for by a
// thread of their own, so that no handler runs at any odd moment), runs the stop
// sequence (the acceptor
// first, then the workers, then the pause before the main loop ends) and
// replaces a worker that ended while the server was serving.
//
//   controller c(config, pool, acceptor);   // takes the stop signals from here on
//   c.run();                                // until the stop sequence has ended
//   c.stop(stop_kind::graceful);            // from any thread, as SIGTERM would
#pragma once

#include "main/listener.hpp"
#include "main/settings.hpp"
#include "main/worker_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tolvek::main {

class controller {
 public:
  /// Sets up the signal handling at once, before the listening socket exists:
  /// once the port accepts, a stop signal must reach the controller and not end
  /// the process by its default action. `pool` and `acceptor` are only used
  /// from run() on.
  controller(const settings& config, worker_pool& pool, listener& acceptor);
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  /// Starts every worker and the acceptor, then runs the main loop until the
  /// stop sequence has ended. Call once.
  void run();

  // Any thread.
  /// Begins the stop sequence; a forced stop overtakes a graceful one under way.
  void stop(stop_kind kind);
  /// The worker of `slot` has ended (clean: because it was asked to stop).
  void worker_ended(std::size_t slot, bool clean);

 private:
  enum class state { serving, graceful, forced };

  // Main thread.
  void begin_stop(stop_kind kind);
  void on_worker_ended(std::size_t slot, bool clean);
  void on_worker_gone();
  void begin_pause();
  void take_signals();

  const settings& config_;
  worker_pool& pool_;
  listener& acceptor_;

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  /// The stop signals, blocked in every thread of the process once set up, and
  /// taken one by one by `signal_thread_` (empty when signals are not handled).
  std::optional<sigset_t> stop_signals_;
  std::thread signal_thread_;
  std::atomic<bool> signals_done_{false};
  boost::asio::steady_timer pause_timer_{context_};
  /// Per slot: the delay before a worker that failed at once is replaced.
  std::vector<std::optional<boost::asio::steady_timer>> restart_timers_;
  state state_ = state::serving;
  std::size_t live_workers_ = 0;
  bool pausing_ = false;
};

}  // namespace tolvek::main
