// The worker threads of the server: one slot per worker, each holding the worker
// that serves in it now and its thread. The controller (main thread) starts and
// replaces workers; the acceptor thread picks one with room for each new
// connection; a worker's own thread reports its end.
//
//   worker_pool pool(config, budget, factory, {.on_room = ..., .on_ended = ...});
//   for (std::size_t i = 0; i < pool.size(); ++i) pool.start(i);   // controller
//   auto w = pool.pick();                                           // acceptor
//   pool.request_stop(stop_kind::graceful);                         // any thread
#pragma once

#include "http/router.hpp"
#include "main/answer_budget.hpp"
#include "main/body_budget.hpp"
#include "main/settings.hpp"
#include "main/worker.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvek::main {

class worker_pool {
 public:
  struct hooks {
    /// A worker has room again, or a new one has started (any thread).
    std::function<void()> on_room;
    /// The worker of `slot` has ended, on its own thread as it ends; `clean`
    /// when it ended because it was asked to stop.
    std::function<void(std::size_t slot, bool clean)> on_ended;
  };

  /// `count` empty slots; starts no thread.
  worker_pool(const settings& config, answer_budget& budget, const http::application_factory& factory,
              std::size_t count, hooks h);
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
  /// Stops every worker at once and joins their threads.
  ~worker_pool();

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

  // Controller thread.
  /// Starts a fresh worker (and its application) in `slot`, whose last thread
  /// has ended.
  void start(std::size_t slot);
  /// Joins the ended thread of `slot`.
  void join(std::size_t slot);
  /// How long the worker of `slot` has been running.
  [[nodiscard]] std::chrono::steady_clock::duration age(std::size_t slot) const;
  /// Forced stop of every worker, then joins every thread.
  void stop_and_join();
  /// Joins the threads that have ended; leaves one still in a handler running.
  void join_ended();

  // Acceptor thread.
  /// A live worker with room for one more connection, taking them in turn;
  /// nullptr when every one is full.
  [[nodiscard]] std::shared_ptr<worker> pick();

  // Any thread.
  void request_stop(stop_kind kind);
  /// True when every thread has ended.
  [[nodiscard]] bool ended() const noexcept;
  /// Bytes of the body budget that bodies being read hold now, from any thread.
  [[nodiscard]] std::size_t body_memory_used() const noexcept { return bodies_.used(); }

 private:
  struct slot {
    std::mutex mutex;  ///< guards `current` between the controller and the acceptor
    std::shared_ptr<worker> current;
    std::thread thread;                  ///< controller thread
    std::atomic<bool> ended{true};
    std::chrono::steady_clock::time_point started;  ///< controller thread
  };

  void run_worker(std::size_t index, const std::shared_ptr<worker>& w);
  [[nodiscard]] std::shared_ptr<worker> current(std::size_t index);

  const settings& config_;
  answer_budget& budget_;
  body_budget bodies_;  ///< shared by every worker
  const http::application_factory& factory_;
  hooks hooks_;
  std::size_t next_ = 0;  ///< acceptor thread: where pick() looks first
  std::vector<std::unique_ptr<slot>> slots_;
};

}  // namespace tolvek::main
