// One worker thread's share of the server: its event loop, its application, the
// connections handed to it and what they reuse (read buffers, the date text):
// their connection_owner.
// Everything but the connection count and the loop's executor belongs to the
// worker's own thread.
//
//   auto w = std::make_shared<worker>(config, budget, on_room);
//   std::thread t([&] { w->run(factory); });           // builds the application, serves
//   w->count_handoff();                                // one per accepted socket, then
//   boost::asio::post(w->context(), [&, b = std::move(batch)]() mutable { w->adopt(std::move(b)); });
//   boost::asio::post(w->context(), [&] { w->stop(stop_kind::graceful); });
#pragma once

#include "http/router.hpp"
#include "main/answer_budget.hpp"
#include "main/body_budget.hpp"
#include "main/connection.hpp"
#include "main/read_buffer.hpp"
#include "main/settings.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::main {

/// Sockets accepted for one worker, handed to it in one post. Those it never
/// adopts (its loop ended first) are closed with the batch.
class accepted_sockets {
 public:
  accepted_sockets() = default;
  accepted_sockets(accepted_sockets&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  accepted_sockets& operator=(accepted_sockets&&) = delete;
  accepted_sockets(const accepted_sockets&) = delete;
  accepted_sockets& operator=(const accepted_sockets&) = delete;
  ~accepted_sockets();

  void add(int fd) { fds_.push_back(fd); }
  [[nodiscard]] bool empty() const noexcept { return fds_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return fds_.size(); }
  /// Hands the descriptors over; the batch is empty afterwards.
  [[nodiscard]] std::vector<int> take() noexcept { return std::exchange(fds_, {}); }

 private:
  std::vector<int> fds_;
};

class worker final : public connection_owner {
 public:
  /// `on_room` is called (on this worker's thread) when the worker drops from
  /// full back to having room for a connection. `budget` is shared by every
  /// worker of the server and outlives them.
  worker(const settings& config, answer_budget& budget, body_budget& bodies, std::function<void()> on_room);
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker();

  // Acceptor thread.
  /// Serving, with room for one more connection.
  [[nodiscard]] bool has_room() const noexcept;
  /// False once run() has returned or thrown.
  [[nodiscard]] bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
  /// Counts a connection on its way to adopt().
  void count_handoff() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }

  // Worker thread.
  /// Builds the application and serves until stopped. A handler's exception
  /// fails its request only; what the factory or the loop itself throws
  /// leaves here.
  void run(const http::application_factory& factory);
  /// True when run() returned because stop() asked for it.
  [[nodiscard]] bool stop_requested() const noexcept { return stop_requested_; }
  void adopt(boost::asio::ip::tcp::socket socket);
  /// Adopts every socket of the batch, each counted by count_handoff().
  void adopt(accepted_sockets batch);
  void stop(stop_kind kind);
  /// After run() has thrown: closes every connection, so that their clients
  /// learn of it now and not when the worker is destroyed.
  void abandon() noexcept;

  // Any thread.
  /// Posts stop(kind). Answers written from now on already say that their
  /// connection closes, even before the posted stop runs.
  void request_stop(stop_kind kind);

  // For the connections, on the worker thread.
  [[nodiscard]] boost::asio::io_context& context() noexcept override { return context_; }
  [[nodiscard]] const http::application& app() const noexcept override { return *app_; }
  [[nodiscard]] const settings& config() const noexcept override { return config_; }
  [[nodiscard]] answer_budget& budget() const noexcept override { return budget_; }
  [[nodiscard]] body_budget& bodies() const noexcept override { return bodies_; }
  [[nodiscard]] buffer_pool& buffers() noexcept override { return buffers_; }
  [[nodiscard]] bool stopping() const noexcept override {
    return stop_requested_ || stop_signalled_.load(std::memory_order_relaxed);
  }
  /// Formatted at most once a second.
  [[nodiscard]] std::string_view date() override;
  void on_closed(connection& c) noexcept override;

 private:
  void link(connection& c) noexcept;
  /// One connection fewer, open or on its way: the acceptor hears when that
  /// leaves room again.
  void count_gone() noexcept;
  void close_all() noexcept;
  void finish_if_drained() noexcept;

  const settings& config_;
  answer_budget& budget_;
  body_budget& bodies_;
  std::function<void()> on_room_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> alive_{true};
  std::atomic<bool> stop_signalled_{false};
  bool stop_requested_ = false;
  bool finished_ = false;
  connection* first_ = nullptr;  ///< intrusive list through connection::prev_/next_
  std::optional<http::application> app_;
  std::string date_;
  std::time_t date_second_ = -1;
  buffer_pool buffers_;
  // Declared after the members above, so that it is destroyed before them: the
  // handlers it still holds own connections, whose destructors come back to
  // those members (the list, the spare buffers, the counts). The work guard and
  // the timer belong to the loop and go before it.
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer graceful_timer_;
};

}  // namespace tolvek::main
