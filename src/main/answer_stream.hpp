// How one connection's answers go out within the server's answer budget: a
// page is built only once room for it has been taken (or, after a bounded wait
// without room, the request is told the service is busy), and an answer is
// written in as few gathered writes as its pieces allow: the head, the body and
// the first piece of a streamed rest together, then each further piece as the
// socket drains. The room goes back when the answer has been written.
//
//   out_.when_room(self, [this] { respond(build(), close); }, [this] { respond(busy(), close); });
//   out_.write(socket_, head_out_, std::move(a), head_only, self, on_progress, on_done);
//   ... on_done(ec) ...
//   out_.release();
#pragma once

#include "http/answer.hpp"
#include "main/answer_budget.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tolvek::server {

class answer_stream {
 public:
  /// Answers up to this size are the connection's own cost, like its read
  /// buffer, and do not count against the budget.
  static constexpr std::size_t uncounted_bytes = 16384;

  /// `allowance`: the room taken before a page is built, the most a built page
  /// holds. `wait`: how long a request waits for room.
  answer_stream(answer_budget& budget, const boost::asio::any_io_executor& executor, std::size_t allowance,
                std::chrono::milliseconds wait);
  answer_stream(const answer_stream&) = delete;
  answer_stream& operator=(const answer_stream&) = delete;
  ~answer_stream();

  /// Calls `build` once the room for building a page is taken: at once when
  /// there is room, else on the worker's loop when an answer gives its room
  /// back. Calls `busy` instead when none came within the wait. `keep_alive`
  /// is held while the request waits; the callbacks should not hold it.
  void when_room(std::shared_ptr<void> keep_alive, std::function<void()> build, std::function<void()> busy);

  /// Writes `head` and the answer, its rest included (only `head` when
  /// `head_only`), then calls `done`. `progress` runs after every write that
  /// leaves more to go. `head` must stay valid until `done`; `keep_alive` is
  /// held by every write under way, and the callbacks should not hold it.
  void write(boost::asio::ip::tcp::socket& socket, std::string_view head, http::answer a, bool head_only,
             std::shared_ptr<void> keep_alive, std::function<void()> progress,
             std::function<void(const boost::system::error_code&)> done);

  /// After `done`, or to drop everything on a close: frees the answer and gives
  /// its room back; a wait under way is withdrawn.
  void release() noexcept;

  /// The room this connection holds.
  [[nodiscard]] std::size_t held() const noexcept { return held_; }

 private:
  /// The completion condition of every write: reports progress after each
  /// part of it that the socket took.
  struct progress_condition {
    answer_stream* stream;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const;
  };
  [[nodiscard]] progress_condition each_write();

  void on_wait_timer(const boost::system::error_code& ec, std::shared_ptr<void> keep_alive);
  void write_rest(std::shared_ptr<void> keep_alive);
  void on_written(const boost::system::error_code& ec, std::shared_ptr<void> keep_alive);
  void finish(const boost::system::error_code& ec);
  void hold(std::size_t bytes) noexcept;

  answer_budget& budget_;
  boost::asio::any_io_executor executor_;
  std::size_t allowance_;
  std::chrono::milliseconds wait_;
  boost::asio::steady_timer wait_timer_;
  std::shared_ptr<answer_budget::waiter> waiter_;
  std::function<void()> build_;
  std::function<void()> busy_;
  /// Holds the connection from a wait's end until its granted room arrives.
  std::shared_ptr<void> granted_keep_alive_;
  std::size_t held_ = 0;

  boost::asio::ip::tcp::socket* socket_ = nullptr;
  http::answer answer_;
  std::function<void()> progress_;
  std::function<void(const boost::system::error_code&)> done_;
  bool more_ = false;  ///< pieces of the rest are still to come
};

}  // namespace tolvek::server
