// How one connection's answers go out within the server's answer budget: a
// page is built only once room for it has been taken (or, after a bounded wait
// without room, the request is told the service is busy), and an answer is
// written in as few gathered writes as its pieces allow: the head, the body and
// the first piece of a streamed rest together, then each further piece as the
// socket drains. Once that first write is done, a streamed answer holds only
// its rest's room; all of it goes back when the answer has been written.
//
// An answer that holds room is listed in the budget with the time its reader
// last took bytes. While requests wait for room, the budget may ask it to give
// way once it has gone without progress for the budget's stall limit: then
// `give_way` (set once by the connection) closes the connection mid-answer, as
// the write limit would. A request waiting for room asks the budget to look
// for such answers now and then.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tolvek::main {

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

  /// What closes the connection when its answer is asked to give way; called
  /// on the worker's loop, after release() has been called.
  void on_give_way(std::function<void()> close) { give_way_ = std::move(close); }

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

  void arm_wait_timer(std::shared_ptr<void> keep_alive);
  void on_wait_timer(const boost::system::error_code& ec, std::shared_ptr<void> keep_alive);
  /// The budget asks this answer to give way.
  void on_asked_to_give_way(const answer_budget::holder* asked);
  /// Lists the answer in the budget with the room it holds now, anew.
  void list_holder();
  /// Frees the body once it has been written and holds only the rest's room.
  void shed_kept_part();
  void write_rest(std::shared_ptr<void> keep_alive);
  void on_written(const boost::system::error_code& ec, std::shared_ptr<void> keep_alive);
  void finish(const boost::system::error_code& ec);
  void hold(std::size_t bytes) noexcept;
  /// Bytes written to the socket that its peer has not taken yet.
  [[nodiscard]] std::size_t unsent_bytes() const noexcept;

  answer_budget& budget_;
  boost::asio::any_io_executor executor_;
  std::size_t allowance_;
  std::chrono::milliseconds wait_;
  std::chrono::steady_clock::time_point wait_end_;
  boost::asio::steady_timer wait_timer_;
  std::shared_ptr<answer_budget::waiter> waiter_;
  std::function<void()> build_;
  std::function<void()> busy_;
  /// Holds the connection from a wait's end until its granted room arrives.
  std::shared_ptr<void> granted_keep_alive_;
  std::size_t held_ = 0;
  /// The answer on its way as the budget lists it, while it holds room.
  std::shared_ptr<answer_budget::holder> holder_;
  std::function<void()> give_way_;
  /// unsent_bytes() when the budget last asked this answer to give way, and
  /// when that was; unset after every write that took bytes.
  std::size_t queue_seen_ = 0;
  std::chrono::steady_clock::time_point queue_seen_at_{};

  boost::asio::ip::tcp::socket* socket_ = nullptr;
  http::answer answer_;
  std::function<void()> progress_;
  std::function<void(const boost::system::error_code&)> done_;
  bool more_ = false;  ///< pieces of the rest are still to come
  bool kept_shed_ = false;  ///< the body has been written and freed
};

}  // namespace tolvek::main
