// The listening socket and the acceptor thread. Each time the socket is ready
// the acceptor accepts until the queue is empty, spreads the new connections
// over the workers that have room, in turn, and hands each worker its share in
// one post. When every worker is full it stops accepting, and the connections
// wait in the listen backlog until a worker has room again.
//
//   listener l(config, pool);
//   auto port = l.open();             // socket, SO_REUSEADDR, bind, listen; or the error
//   l.start();                        // the acceptor thread
//   l.notify_room();                  // from a worker that has room again
//   l.stop(stop_kind::graceful);      // closes the socket, then tells the workers
//   l.join();
#pragma once

#include "main/settings.hpp"
#include "main/worker.hpp"
#include "main/worker_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <thread>
#include <vector>

namespace tolvek::main {

class listener {
 public:
  listener(const settings& config, worker_pool& pool);
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;
  ~listener();

  /// Creates the listening socket; gives the port it is bound to.
  [[nodiscard]] std::expected<std::uint16_t, startup_error> open();
  /// Starts the acceptor thread. Call once.
  void start();

  // Any thread.
  /// A worker has room again, or a new one started: a paused acceptor goes on.
  void notify_room();
  /// Stops accepting and closes the socket, then asks every worker to stop.
  void stop(stop_kind kind);
  /// Stops at once (if not yet) and joins the acceptor thread.
  void join();
  [[nodiscard]] bool ended() const noexcept { return ended_.load(); }

 private:
  // Acceptor thread.
  void do_wait();
  void on_ready(const boost::system::error_code& ec);
  void drain();
  /// Puts `fd` in the batch of a worker with room; false when none has room.
  [[nodiscard]] bool place(int fd);
  /// Places the connections that found no room before; false when some still find none.
  [[nodiscard]] bool place_parked();
  /// Posts every batch to its worker.
  void flush();
  void on_room();
  void stop_accepting(stop_kind kind);

  struct batch {
    std::shared_ptr<worker> target;
    accepted_sockets sockets;
  };

  const settings& config_;
  worker_pool& pool_;

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_{context_};
  boost::asio::steady_timer retry_timer_{context_};
  std::thread thread_;
  std::atomic<bool> ended_{true};

  // Acceptor thread only.
  std::vector<batch> batches_;  ///< accepted, not yet posted
  std::deque<int> parked_;      ///< accepted while every worker was full
  bool waiting_ = false;        ///< a wait for the socket is under way
  bool paused_ = false;         ///< every worker was full
  bool stopped_ = false;
};

}  // namespace tolvek::main
