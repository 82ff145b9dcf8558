// One client connection on its worker's thread, from accept to close: reading
// and checking request heads, routing, reading or dropping bodies, sending
// answers in order, keep-alive, timeouts and the orderly close.
//
// A connection holds no read buffer while it waits for a request, so that many
// idle keep-alive connections stay cheap; buffers come from the worker's spares.
//
// Its phases, each with its own handler of the bytes read: head (scanned, then
// parsed; its end leads to the form, a dropped body or a handler), form_body
// (fed to the form reader within the process's body budget), discard (the rest
// of a small unread body), building (waiting for room in the answer
// budget), writing (the answer_stream's bytes, or 100
// Continue) and closing (our side shut, waiting for the peer's end). A
// handler's exception fails its own request and nothing else.
//
//   auto c = std::make_shared<connection>(worker, std::move(socket));
//   c->start();
#pragma once

#include "http/answer.hpp"
#include "http/form.hpp"
#include "http/router.hpp"
#include "main/answer_stream.hpp"
#include "main/body_budget.hpp"
#include "main/head_scanner.hpp"
#include "main/request_parser.hpp"
#include "main/worker.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::server {

class connection final : public std::enable_shared_from_this<connection>, private body_sink {
 public:
  connection(worker& owner, boost::asio::ip::tcp::socket socket);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  void start();
  /// Closes the socket without further ado.
  void close_now() noexcept;

 private:
  friend class worker;
  using clock = std::chrono::steady_clock;

  enum class phase : std::uint8_t {
    head,         ///< reading a request head
    form_body,    ///< reading the body of POST / into the form reader
    discard,      ///< dropping the rest of a body after its answer
    building,     ///< waiting for room in the answer budget, or building the page
    writing,      ///< an answer (or 100 Continue) is on its way
    closing,      ///< our side is shut; waiting for the peer's end
    closed,
  };
  enum class step : std::uint8_t { need_bytes, wait };
  enum class read_result : std::uint8_t { data, pending, failed };
  /// Where one pass of the body's framing over the buffered bytes left it.
  enum class body_step : std::uint8_t {
    more,        ///< bytes were taken and the body goes on
    need_bytes,  ///< everything buffered is taken; the body goes on
    done,        ///< the body has ended
    broken,      ///< its framing is broken, or the sink refused it
  };

  void drive();
  void drive_steps();
  /// After an exception: an empty 500 that closes, or the close alone once an
  /// answer is on its way.
  void fail_request() noexcept;
  [[nodiscard]] step advance();
  [[nodiscard]] step on_head_bytes();
  [[nodiscard]] step on_head_done();
  /// POST /: the form reader checks the head, then reads the body.
  [[nodiscard]] step start_form();
  /// Drops the body bytes that came with the head of a request no handler
  /// reads; false when their framing is broken.
  [[nodiscard]] bool drop_body_with_head();
  /// Passes buffered bytes through the body's framing (to the sink, if any).
  [[nodiscard]] body_step read_body_piece();
  /// Whether a body not read by the time of the answer closes the connection.
  [[nodiscard]] bool close_after_unread_body() const noexcept;
  /// The answer to a request no form goes with, or nothing when its handler threw.
  [[nodiscard]] std::optional<http::answer> answer_route(http::route_result& route);
  /// What `call` returns, or nothing after it threw: the request has failed then.
  template <class F>
  [[nodiscard]] std::optional<http::answer> guarded(std::string_view handler, F&& call);
  [[nodiscard]] step on_form_bytes();
  [[nodiscard]] step on_discard_bytes();
  [[nodiscard]] step on_closing_bytes();
  [[nodiscard]] read_result try_read();
  void on_readable(const boost::system::error_code& ec);
  void on_eof();

  /// Holds body memory for `n` more bytes of the form; false when the budget
  /// has no room, after arranging a retry.
  [[nodiscard]] bool reserve_body_memory(std::size_t n);
  [[nodiscard]] clock::time_point body_deadline() const noexcept;

  void respond(http::answer a, bool close_after);
  /// An empty answer with `status`, then the connection closes.
  void refuse(unsigned status);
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

  void on_body(std::string_view piece, boost::system::error_code& ec) override;
  /// The form is done with: its reader and its share of the body budget go.
  void end_form() noexcept;
  void release_request() noexcept;

  worker& owner_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  answer_stream out_;
  clock::time_point deadline_ = clock::time_point::max();
  read_buffer buffer_;
  head_scanner scanner_;
  http::header_fields fields_;
  std::string target_;
  std::optional<request_parser> parser_;
  std::optional<http::form_reader> form_;
  /// Why the form reader stopped the body; rare, so kept out of line to keep
  /// idle connections small.
  std::unique_ptr<http::answer> refusal_;
  std::string head_out_;  ///< the status line and header block of the answer being sent
  body_lease lease_;           ///< what the form being read holds of the body budget
  clock::time_point body_end_ = clock::time_point::max();     ///< the body's total deadline
  clock::time_point memory_wait_end_ = clock::time_point::max();  ///< waiting for body memory until then
  std::uint32_t timer_generation_ = 0;
  std::uint32_t served_ = 0;  ///< answers sent
  unsigned version_ = 11;
  phase phase_ = phase::head;
  phase after_write_ = phase::head;  ///< what the write in progress leads to
  bool close_after_ = false;
  bool read_waiting_ = false;
  bool timer_armed_ = false;
  bool head_request_ = false;

  connection* prev_ = nullptr;  ///< the worker's list
  connection* next_ = nullptr;
};

}  // namespace tolvek::server
