#include "main/connection.hpp"

#include "http/response.hpp"
#include "main/fault.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <type_traits>
#include <utility>
#include <variant>

namespace tolvek::main {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

/// Reads in a row before a connection lets the others of its worker go first.
constexpr int reads_per_turn = 16;

/// How often a body waiting for room in the body budget looks again.
constexpr std::chrono::milliseconds memory_poll{100};

}  // namespace

connection::connection(connection_owner& owner, tcp::socket socket)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(owner.context()),
      out_(owner.budget(), owner.context().get_executor(), owner.config().answer_allowance,
           owner.config().answer_wait),
      scanner_(owner.config().head),
      lease_(owner.bodies()) {
  // Asked by the budget for room that waiting requests need, a stalled answer
  // is broken off as the write limit would break it off.
  out_.on_give_way([this] { close_now(); });
}

connection::~connection() {
  if (state_ == state::closed) return;
  // The worker's loop is being torn down with this connection still open.
  error_code ignored;
  socket_.close(ignored);
  buffer_.release(owner_.buffers());
  owner_.on_closed(*this);
}

void connection::start() {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // The 100 Continue line and the answer are separate writes: Nagle would
  // hold the second back until the first is acknowledged.
  socket_.set_option(tcp::no_delay(true), ignored);
  set_deadline(clock::now() + owner_.config().first_request_timeout);
  drive();
}

void connection::close_now() noexcept {
  if (state_ == state::closed) return;
  state_ = state::closed;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  buffer_.release(owner_.buffers());
  release_request();
  out_.release();
  owner_.on_closed(*this);
}

connection::clock::time_point connection::body_deadline() const noexcept {
  return std::min(clock::now() + owner_.config().body_timeout, body_end_);
}

bool connection::reserve_body_memory() {
  if (buffer_.empty() || lease_.grow_to(exchange_->memory_for(buffer_.size()))) {
    if (state_ == state::waiting_for_memory) {
      state_ = state::reading_body;
      set_deadline(body_deadline());
    }
    return true;
  }
  // No reading meanwhile: the client's bytes wait in the network's buffers.
  const auto now = clock::now();
  if (state_ != state::waiting_for_memory) {
    state_ = state::waiting_for_memory;
    memory_wait_end_ = now + owner_.config().body_memory_wait;
  }
  set_deadline(std::min(now + memory_poll, memory_wait_end_));
  return false;
}

// Reading ------------------------------------------------------------------

void connection::drive() {
  // Whatever throws while a request is read or answered ends that request and
  // its connection, and nothing else of the worker: the request gets an empty
  // 500 when its answer has not begun.
  try {
    drive_steps();
  } catch (...) {
    fault::current("reading the request").report();
    fail_request();
  }
}

void connection::fail_request() noexcept {
  if (state_ == state::writing || state_ == state::closing || state_ == state::closed) {
    close_now();
    return;
  }
  try {
    lease_.reset();
    respond(exchange::refusal(500));
  } catch (...) {
    close_now();
  }
}

void connection::drive_steps() {
  for (int reads = 0;; ++reads) {
    if (advance() == step::wait) return;
    if (reads == reads_per_turn) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->drive(); });
      return;
    }
    if (try_read() != read_result::data) return;
  }
}

connection::step connection::advance() {
  switch (state_) {
    case state::reading_head: return on_head_bytes();
    case state::reading_body:
    case state::waiting_for_memory: return on_body_bytes();
    case state::closing: return on_closing_bytes();
    case state::building:
    case state::writing:
    case state::closed: return step::wait;
  }
  return step::wait;
}

connection::read_result connection::try_read() {
  if (read_waiting_) return read_result::pending;
  // Only a head, a chunk line or a trailer grows the buffer: everything else
  // is consumed as it comes. Past the head limit none of them is acceptable.
  if (!buffer_.make_room(owner_.buffers(), owner_.config().head.max_bytes)) {
    if (state_ == state::reading_head) {
      respond(exchange::refusal(431));
    } else if (exchange_ && state_ == state::reading_body) {
      (void)follow(exchange_->line_too_long());
    } else {
      close_now();
    }
    return read_result::failed;
  }

  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer_.space(), buffer_.space_size()), ec);
  if (ec == asio::error::would_block) {
    // Waiting for a request with nothing buffered: hold no buffer meanwhile.
    if (buffer_.empty()) buffer_.release(owner_.buffers());
    read_waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& e) { self->on_readable(e); });
    return read_result::pending;
  }
  if (ec == asio::error::eof) {
    on_eof();
    return read_result::failed;
  }
  if (ec) {
    close_now();
    return read_result::failed;
  }
  buffer_.filled(n);
  return read_result::data;
}

void connection::on_readable(const error_code& ec) {
  read_waiting_ = false;
  if (state_ == state::closed) return;
  if (ec) {
    close_now();
    return;
  }
  // An answer is on its way (a timeout's, say); reading goes on after it.
  if (state_ == state::writing || state_ == state::building) return;
  drive();
}

void connection::on_eof() {
  if (exchange_ && (state_ == state::reading_body || state_ == state::waiting_for_memory)) {
    (void)follow(exchange_->input_ended());
    return;
  }
  close_now();
}

connection::step connection::on_head_bytes() {
  // Empty lines before a request are nothing received (a client may end a body
  // with a CRLF): they neither start a head nor stay in the buffer.
  if (!scanner_.started()) {
    std::string_view bytes = buffer_.bytes();
    while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
    buffer_.consume(buffer_.size() - bytes.size());
    if (bytes.empty() || bytes == "\r") return step::need_bytes;
  }
  const bool was_started = scanner_.started();
  const head_scan scan = scanner_.scan(buffer_.bytes());
  if (!was_started && served_ > 0 && scanner_.started()) {
    set_deadline(clock::now() + owner_.config().head_timeout);
  }
  switch (scan.verdict) {
    case head_verdict::incomplete: return step::need_bytes;
    case head_verdict::bad: respond(exchange::refusal(400)); return step::wait;
    case head_verdict::too_large: respond(exchange::refusal(431)); return step::wait;
    case head_verdict::complete: break;
  }

  parser_.emplace(fields_, target_, nullptr);
  const std::string_view head = buffer_.bytes().substr(scan.start, scan.end - scan.start);
  error_code ec;
  parser_->put(asio::buffer(head.data(), head.size()), ec);
  if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
  buffer_.consume(scan.end);
  scanner_.reset();
  if (ec) {
    respond(exchange::refusal(400));
    return step::wait;
  }
  clear_deadline();
  body_end_ = clock::now() + owner_.config().body_total_timeout;
  exchange_.emplace(owner_.app(), *parser_, fields_, target_, owner_.config().discard_body_limit);
  return follow(exchange_->start(buffer_));
}

connection::step connection::on_body_bytes() {
  if (exchange_->body_left() && !reserve_body_memory()) return step::wait;
  const std::size_t before = buffer_.size();
  exchange_step s = exchange_->take(buffer_);
  if (buffer_.size() != before) set_deadline(body_deadline());
  return follow(std::move(s));
}

connection::step connection::follow(exchange_step s) {
  return std::visit(
      [this](auto& v) -> step {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, read_more>) {
          if (state_ == state::reading_body) return step::need_bytes;
          // The body begins: with what came with the head, if anything.
          state_ = state::reading_body;
          set_deadline(body_deadline());
          return advance();
        } else if constexpr (std::is_same_v<S, continue_first>) {
          send_continue();
          return step::wait;
        } else if constexpr (std::is_same_v<S, body_done>) {
          next_request();
          return advance();
        } else if constexpr (std::is_same_v<S, drop>) {
          close_now();
          return step::wait;
        } else {
          // The request has its answer: the form, if any, is done with.
          lease_.reset();
          if constexpr (std::is_same_v<S, answer_now>) {
            respond(std::move(v));
          } else if constexpr (std::is_same_v<S, build_answer>) {
            // Pages are built within the server's answer budget; nothing is read meanwhile.
            state_ = state::building;
            out_.when_room(
                shared_from_this(), [this] { (void)follow(exchange_->build()); },
                [this] { respond(exchange_->busy()); });
          } else {
            v.report();
            fail_request();
          }
          return step::wait;
        }
      },
      s);
}

connection::step connection::on_closing_bytes() {
  buffer_.clear();
  return step::need_bytes;
}

// Writing ------------------------------------------------------------------

void connection::respond(answer_now a) {
  const bool keep = !a.close && parser_ && parser_->is_header_done() && parser_->keep_alive() && !owner_.stopping();
  const unsigned version = parser_ && parser_->version() == 10 ? 10 : 11;
  http::connection_header conn = http::connection_header::none;
  if (version == 10 && keep) conn = http::connection_header::keep_alive;
  if (version != 10 && !keep) conn = http::connection_header::close;
  head_out_.clear();
  http::append_head(head_out_, a.answer, a.answer.body_size(), version, conn, owner_.date());
  after_ = keep ? after_answer::keep : after_answer::close;
  state_ = state::writing;
  write_answer(std::move(a.answer), exchange_ && exchange_->head_only());
}

void connection::send_continue() {
  state_ = state::writing;
  after_ = after_answer::read_body;
  head_out_.assign(continue_answer);
  write_answer({}, true);
}

// The write timeout is a limit on progress: a reader that takes a byte now and
// then gets the whole answer, one that takes nothing for write_timeout is closed.
void connection::write_answer(http::answer a, bool head_only) {
  set_deadline(clock::now() + owner_.config().write_timeout);
  out_.write(
      socket_, head_out_, std::move(a), head_only, shared_from_this(),
      [this] { set_deadline(clock::now() + owner_.config().write_timeout); },
      [this](const error_code& ec) {
        if (state_ == state::closed) return;
        if (ec) {
          close_now();
          return;
        }
        on_written();
      });
}

void connection::on_written() {
  if (after_ == after_answer::read_body) {
    state_ = state::reading_body;
    set_deadline(body_deadline());
    drive();
    return;
  }
  ++served_;
  out_.release();
  if (after_ == after_answer::close) {
    begin_close();
  } else if (exchange_ && exchange_->body_left()) {
    state_ = state::reading_body;
    set_deadline(body_deadline());
  } else {
    next_request();
  }
  drive();
}

void connection::next_request() {
  // Even when the server has begun to stop since the answer went out: that
  // answer did not say close, so the client may be sending its next request.
  release_request();
  state_ = state::reading_head;
  set_deadline(clock::now() + owner_.config().keep_alive_timeout);
}

void connection::begin_close() {
  release_request();
  state_ = state::closing;
  // Shut our side and read until the peer's end, so that unread bytes of its
  // request do not make our stack reset the connection under the answer.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close_now();
    return;
  }
  buffer_.clear();
  set_deadline(clock::now() + owner_.config().disconnect_timeout);
}

void connection::release_request() noexcept {
  exchange_.reset();
  parser_.reset();
  lease_.reset();
  body_end_ = clock::time_point::max();
  fields_.clear();
  // What a large head left behind is not kept for the next request.
  if (target_.capacity() > 1024) std::string().swap(target_);
  if (fields_.capacity() > 16384) fields_ = {};
}

// Timeouts -----------------------------------------------------------------

// The timer is re-armed only when a deadline comes earlier than the armed
// expiry; a later one is picked up when the timer fires. That keeps the timer
// queue (and its system calls) out of the path of every request.
void connection::set_deadline(clock::time_point t) {
  deadline_ = t;
  if (!timer_armed_ || timer_.expiry() > t) arm_timer(t);
}

void connection::arm_timer(clock::time_point t) {
  timer_armed_ = true;
  const std::uint32_t generation = ++timer_generation_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) { self->on_timer(generation, ec); });
}

void connection::on_timer(std::uint32_t generation, const error_code& ec) {
  if (generation != timer_generation_ || state_ == state::closed) return;
  timer_armed_ = false;
  if (ec || deadline_ == clock::time_point::max()) return;
  if (clock::now() < deadline_) {
    arm_timer(deadline_);
    return;
  }
  on_deadline();
}

void connection::on_deadline() noexcept {
  try {
    on_deadline_steps();
  } catch (...) {
    fault::current("a timeout").report();
    close_now();
  }
}

void connection::on_deadline_steps() {
  clear_deadline();
  switch (state_) {
    case state::reading_head:
      // A silent keep-alive connection just ends; a request that has begun
      // (or the first one, even unbegun) is told.
      if (served_ == 0 || scanner_.started()) {
        respond(exchange::refusal(408));
      } else {
        close_now();
      }
      return;
    case state::waiting_for_memory:
      if (clock::now() < memory_wait_end_) {
        drive();
        return;
      }
      lease_.reset();
      respond(exchange_->busy());
      return;
    case state::reading_body:
      (void)follow(exchange_->timed_out());
      return;
    case state::building:
    case state::writing:
    case state::closing:
      close_now();
      return;
    case state::closed:
      return;
  }
}

}  // namespace tolvek::main
