// One client connection on its worker's thread, from accept to close: reading
// and checking request heads, routing, reading or dropping bodies, sending
// answers in order, keep-alive, timeouts and the orderly close.
//
// A connection holds no read buffer while it waits for a request, so that many
// idle keep-alive connections stay cheap; buffers come from the worker's spares.
//
//   auto c = std::make_shared<connection>(worker, std::move(socket));
//   c->start();
#pragma once

#include "http/answer.hpp"
#include "http/form.hpp"
#include "http/router.hpp"
#include "main/answer_stream.hpp"
#include "main/head_scanner.hpp"
#include "main/request_parser.hpp"
#include "main/worker.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>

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
  /// The server stops gracefully: a connection idle between requests closes
  /// now, the others after their current answer.
  void on_stop();
  /// Closes the socket without further ado.
  void close_now() noexcept;

 private:
  friend class worker;
  using clock = std::chrono::steady_clock;

  enum class phase : std::uint8_t {
    head,         ///< reading a request head
    form_body,    ///< reading the body of POST / into the form reader
    discard,      ///< dropping the rest of a body after its answer
    writing,      ///< an answer (or 100 Continue) is on its way
    closing,      ///< our side is shut; waiting for the peer's end
    closed,
  };
  enum class step : std::uint8_t { need_bytes, wait };
  enum class read_result : std::uint8_t { data, pending, failed };

  void drive();
  [[nodiscard]] step advance();
  [[nodiscard]] step on_head_bytes();
  [[nodiscard]] step on_head_done();
  /// Runs the handler of `route`, or gives its refusal.
  [[nodiscard]] http::answer answer_to(const http::route_result& route);
  [[nodiscard]] step on_form_bytes();
  [[nodiscard]] step on_discard_bytes();
  [[nodiscard]] step on_closing_bytes();
  [[nodiscard]] read_result try_read();
  void on_readable(const boost::system::error_code& ec);
  void on_eof();

  void respond(http::answer a, bool close_after);
  /// An empty answer with `status`, then the connection closes.
  void refuse(unsigned status);
  void send_continue();
  void on_written(const boost::system::error_code& ec);
  void next_request();
  void begin_close();

  void set_deadline(clock::time_point t);
  void clear_deadline() noexcept { deadline_ = clock::time_point::max(); }
  void arm_timer(clock::time_point t);
  void on_timer(std::uint32_t generation, const boost::system::error_code& ec);
  void on_deadline();
  [[nodiscard]] bool idle() const noexcept;

  void on_body(std::string_view piece, boost::system::error_code& ec) override;
  void release_request() noexcept;
  void release_answer() noexcept;

  worker& owner_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  answer_stream out_;
  clock::time_point deadline_ = clock::time_point::max();
  read_buffer buffer_;
  head_scanner scanner_;
  boost::beast::http::fields fields_;
  std::string target_;
  std::optional<request_parser> parser_;
  std::optional<http::form_reader> form_;
  http::answer answer_;
  std::string head_out_;  ///< the status line and header block of the answer being sent
  std::uint32_t timer_generation_ = 0;
  std::uint32_t served_ = 0;  ///< answers sent
  unsigned version_ = 11;
  phase phase_ = phase::head;
  phase after_write_ = phase::head;  ///< what the write in progress leads to
  bool close_after_ = false;
  bool read_waiting_ = false;
  bool timer_armed_ = false;
  bool head_request_ = false;
  bool form_refused_ = false;

  connection* prev_ = nullptr;  ///< the worker's list
  connection* next_ = nullptr;
};

}  // namespace tolvek::server
