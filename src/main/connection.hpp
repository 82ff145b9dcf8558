// One client connection on its worker's thread, from accept to close: the
// bytes read and their buffer, request heads (scanned, then parsed), the
// deadlines, the body budget, answers written in order, keep-alive and the
// orderly close. What a request means is its exchange's: the connection
// starts one after each head and does what it hands back.
//
// A connection holds no read buffer while it waits for a request, so that many
// idle keep-alive connections stay cheap; buffers come from its owner's pool.
//
//   auto c = std::make_shared<connection>(owner, std::move(socket));
//   c->start();
#pragma once

#include "http/answer.hpp"
#include "http/router.hpp"
#include "main/answer_budget.hpp"
#include "main/answer_stream.hpp"
#include "main/body_budget.hpp"
#include "main/exchange.hpp"
#include "main/head_scanner.hpp"
#include "main/read_buffer.hpp"
#include "main/request_parser.hpp"
#include "main/settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::main {

class connection;

/// What a connection needs of the worker that owns it, on the worker's thread.
class connection_owner {
 public:
  [[nodiscard]] virtual boost::asio::io_context& context() noexcept = 0;
  [[nodiscard]] virtual const settings& config() const noexcept = 0;
  [[nodiscard]] virtual const http::application& app() const noexcept = 0;
  /// The memory of answers being written, shared by every worker of the server.
  [[nodiscard]] virtual answer_budget& budget() const noexcept = 0;
  /// The memory of bodies being read, shared by every worker of the server.
  [[nodiscard]] virtual body_budget& bodies() const noexcept = 0;
  [[nodiscard]] virtual buffer_pool& buffers() noexcept = 0;
  /// Answers written from now on say that their connection closes.
  [[nodiscard]] virtual bool stopping() const noexcept = 0;
  /// The current time as an IMF-fixdate.
  [[nodiscard]] virtual std::string_view date() = 0;
  /// The connection has closed and goes.
  virtual void on_closed(connection& c) noexcept = 0;

 protected:
  ~connection_owner() = default;
};

class connection final : public std::enable_shared_from_this<connection> {
 public:
  connection(connection_owner& owner, boost::asio::ip::tcp::socket socket);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  void start();
  /// Closes the socket without further ado.
  void close_now() noexcept;

 private:
  friend class worker;
  using clock = std::chrono::steady_clock;

  enum class state : std::uint8_t {
    reading_head,        ///< waiting for a request head, or reading one
    reading_body,        ///< passing body bytes to the exchange
    waiting_for_memory,  ///< a form waits for room in the body budget; nothing is read
    building,            ///< waiting for room in the answer budget, or building the page
    writing,             ///< an answer (or 100 Continue) is on its way
    closing,             ///< our side is shut; waiting for the peer's end
    closed,
  };
  /// What the answer being written leads to.
  enum class after_answer : std::uint8_t {
    read_body,  ///< it is 100 Continue: the body follows
    keep,       ///< the rest of the body, if any, then the next request
    close,
  };
  enum class step : std::uint8_t { need_bytes, wait };
  enum class read_result : std::uint8_t { data, pending, failed };

  void drive();
  void drive_steps();
  /// After an exception: an empty 500 that closes, or the close alone once an
  /// answer is on its way.
  void fail_request() noexcept;
  [[nodiscard]] step advance();
  [[nodiscard]] step on_head_bytes();
  [[nodiscard]] step on_body_bytes();
  [[nodiscard]] step on_closing_bytes();
  /// Does what the exchange handed back.
  [[nodiscard]] step follow(exchange_step s);
  [[nodiscard]] read_result try_read();
  void on_readable(const boost::system::error_code& ec);
  void on_eof();

  /// Holds body memory for what the buffer has of the body; false when the
  /// budget has no room, after arranging a retry.
  [[nodiscard]] bool reserve_body_memory();
  [[nodiscard]] clock::time_point body_deadline() const noexcept;

  void respond(answer_now a);
  void send_continue();
  /// Writes head_out_ and then `a` (only the head when `head_only`).
  void write_answer(http::answer a, bool head_only);
  void on_written();
  void next_request();
  void begin_close();

  void set_deadline(clock::time_point t);
  void clear_deadline() noexcept { deadline_ = clock::time_point::max(); }
  void arm_timer(clock::time_point t);
  void on_timer(std::uint32_t generation, const boost::system::error_code& ec);
  void on_deadline() noexcept;
  void on_deadline_steps();

  void release_request() noexcept;

  connection_owner& owner_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  answer_stream out_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point body_end_ = clock::time_point::max();     ///< the body's total deadline
  clock::time_point memory_wait_end_{};                        ///< while waiting_for_memory
  read_buffer buffer_;
  head_scanner scanner_;
  http::header_fields fields_;
  std::string target_;
  std::optional<request_parser> parser_;
  std::optional<exchange> exchange_;
  std::string head_out_;  ///< the status line and header block of the answer being sent
  body_lease lease_;      ///< what the form being read holds of the body budget
  std::uint32_t timer_generation_ = 0;
  std::uint32_t served_ = 0;  ///< answers sent
  state state_ = state::reading_head;
  after_answer after_ = after_answer::keep;
  bool read_waiting_ = false;
  bool timer_armed_ = false;

  connection* prev_ = nullptr;  ///< the owner's list
  connection* next_ = nullptr;
};

}  // namespace tolvek::main
