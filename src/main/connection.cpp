#include "main/connection.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <cxxabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvek::server {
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

/// When the answer budget or the body budget has had no room for a while.
http::answer busy_answer() { return http::text_answer(503, "The service is busy. Please try again in a moment."); }

/// The type of the exception being handled, demangled: "std::bad_alloc".
std::string current_exception_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "an unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  return name;
}

/// One standard-error line for a request that failed inside the server. It
/// names the route and the exception's type, never what the request carried
/// (a post link holds its password, an exception text may quote anything).
void report_fault(std::string_view where) noexcept {
  try {
    std::string line = "Could not answer a request (";
    line.append(where).append("), got ").append(current_exception_name()).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    static constexpr std::string_view fallback = "Could not answer a request, got an exception\n";
    std::fwrite(fallback.data(), 1, fallback.size(), stderr);
  }
}

}  // namespace

connection::connection(worker& owner, tcp::socket socket)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(owner.context()),
      out_(owner.budget(), owner.context().get_executor(), owner.config().answer_allowance,
           owner.config().answer_wait),
      scanner_({owner.config().max_header_fields, owner.config().max_head_bytes}),
      lease_(owner.bodies()) {
  // Asked by the budget for room that waiting requests need, a stalled answer
  // is broken off as the write limit would break it off.
  out_.on_give_way([this] { close_now(); });
}

connection::~connection() {
  if (phase_ == phase::closed) return;
  // The worker's loop is being torn down with this connection still open.
  error_code ignored;
  socket_.close(ignored);
  owner_.give_back(buffer_);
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
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  owner_.give_back(buffer_);
  release_request();
  out_.release();
  owner_.on_closed(*this);
}

connection::clock::time_point connection::body_deadline() const noexcept {
  return std::min(clock::now() + owner_.config().body_timeout, body_end_);
}

bool connection::reserve_body_memory(std::size_t n) {
  if (lease_.grow_to(form_->memory_after(n))) {
    memory_wait_end_ = clock::time_point::max();
    return true;
  }
  // No reading meanwhile: the client's bytes wait in the network's buffers.
  const auto now = clock::now();
  if (memory_wait_end_ == clock::time_point::max()) memory_wait_end_ = now + owner_.config().body_memory_wait;
  set_deadline(std::min(now + memory_poll, memory_wait_end_));
  return false;
}

// Reading ------------------------------------------------------------------

void connection::drive() {
  // Whatever throws while a request is read or answered (a handler out of
  // memory, say) ends that request and its connection, and nothing else of the
  // worker: the request gets an empty 500 when its answer has not begun.
  try {
    drive_steps();
  } catch (...) {
    report_fault("reading the request");
    fail_request();
  }
}

void connection::fail_request() noexcept {
  if (phase_ == phase::writing || phase_ == phase::closing || phase_ == phase::closed) {
    close_now();
    return;
  }
  try {
    end_form();
    respond(http::answer{500, {}, {}}, true);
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
  switch (phase_) {
    case phase::head: return on_head_bytes();
    case phase::form_body: return on_form_bytes();
    case phase::discard: return on_discard_bytes();
    case phase::closing: return on_closing_bytes();
    case phase::building:
    case phase::writing:
    case phase::closed: return step::wait;
  }
  return step::wait;
}

connection::read_result connection::try_read() {
  if (read_waiting_) return read_result::pending;
  if (!buffer_.data) buffer_ = owner_.take_buffer();
  if (buffer_.empty()) {
    buffer_.begin = buffer_.end = 0;
  } else if (buffer_.end == buffer_.capacity && buffer_.begin > 0) {
    std::memmove(buffer_.data.get(), buffer_.data.get() + buffer_.begin, buffer_.size());
    buffer_.end -= buffer_.begin;
    buffer_.begin = 0;
  }
  if (buffer_.end == buffer_.capacity) {
    // Only a head, a chunk line or a trailer grows the buffer: everything else
    // is consumed as it comes. Past the head limit none of them is acceptable.
    const std::size_t limit = owner_.config().max_head_bytes;
    if (buffer_.capacity >= limit) {
      if (phase_ == phase::discard) {
        close_now();
      } else {
        refuse(phase_ == phase::head ? 431 : 400);
      }
      return read_result::failed;
    }
    read_buffer grown;
    grown.capacity = std::min(buffer_.capacity * 2, limit);
    grown.data = std::make_unique_for_overwrite<char[]>(grown.capacity);
    grown.end = buffer_.size();
    std::memcpy(grown.data.get(), buffer_.data.get() + buffer_.begin, grown.end);
    owner_.give_back(buffer_);
    buffer_ = std::move(grown);
  }

  error_code ec;
  const std::size_t n =
      socket_.read_some(asio::buffer(buffer_.data.get() + buffer_.end, buffer_.capacity - buffer_.end), ec);
  if (ec == asio::error::would_block) {
    // Waiting for a request with nothing buffered: hold no buffer meanwhile.
    if (buffer_.empty()) owner_.give_back(buffer_);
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
  buffer_.end += n;
  return read_result::data;
}

void connection::on_readable(const error_code& ec) {
  read_waiting_ = false;
  if (phase_ == phase::closed) return;
  if (ec) {
    close_now();
    return;
  }
  // An answer is on its way (a timeout's, say); reading goes on after it.
  if (phase_ == phase::writing || phase_ == phase::building) return;
  drive();
}

void connection::on_eof() {
  if (phase_ == phase::form_body) {
    // The client may only have shut its sending side: tell it why.
    end_form();
    respond(http::form_reader::read_failure("the connection ended before the end of the body"), true);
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
    buffer_.begin = buffer_.end - bytes.size();
    if (bytes.empty() || bytes == "\r") return step::need_bytes;
  }
  const bool was_started = scanner_.started();
  const head_scan scan = scanner_.scan(buffer_.bytes());
  if (!was_started && served_ > 0 && scanner_.started()) {
    set_deadline(clock::now() + owner_.config().head_timeout);
  }
  switch (scan.verdict) {
    case head_verdict::incomplete: return step::need_bytes;
    case head_verdict::bad: refuse(400); return step::wait;
    case head_verdict::too_large: refuse(431); return step::wait;
    case head_verdict::complete: break;
  }

  parser_.emplace(fields_, target_, nullptr);
  const std::string_view head = buffer_.bytes().substr(scan.start, scan.end - scan.start);
  error_code ec;
  parser_->put(asio::buffer(head.data(), head.size()), ec);
  if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
  version_ = parser_->version();
  buffer_.begin += scan.end;
  scanner_.reset();
  if (ec) {
    refuse(400);
    return step::wait;
  }
  clear_deadline();
  body_end_ = clock::now() + owner_.config().body_total_timeout;
  return on_head_done();
}

connection::step connection::on_head_done() {
  head_request_ = parser_->method() == bhttp::verb::head;
  auto route = owner_.app().route(parser_->method(), target_);
  if (std::holds_alternative<http::route_submit>(route)) return start_form();
  if (!drop_body_with_head()) {
    refuse(400);
    return step::wait;
  }
  const bool close = close_after_unread_body();
  if (std::holds_alternative<http::route_index>(route) || std::holds_alternative<http::route_view>(route)) {
    // Pages are built within the server's answer budget; nothing is read meanwhile.
    phase_ = phase::building;
    out_.when_room(
        shared_from_this(),
        [this, route = std::move(route), close]() mutable {
          if (auto a = answer_route(route)) respond(std::move(*a), close);
        },
        [this, close] { respond(busy_answer(), close); });
    return step::wait;
  }
  if (auto a = answer_route(route)) respond(std::move(*a), close);
  return step::wait;
}

connection::step connection::start_form() {
  // The form reader sees the head first, so that a refused declared length
  // is answered without a 100 Continue and before any body byte is read.
  auto reader = http::form_reader::start(http::request(fields_), parser_->declared_length(), owner_.app().form_limit());
  if (!reader) {
    respond(std::move(reader.error()), !parser_->is_done());
    return step::wait;
  }
  form_.emplace(std::move(*reader));
  refusal_.reset();
  parser_->set_sink(this);
  phase_ = phase::form_body;
  if (parser_->is_done()) return on_form_bytes();
  set_deadline(body_deadline());
  if (parser_->expects_continue() && version_ == 11) {
    send_continue();
    return step::wait;
  }
  return on_form_bytes();
}

bool connection::drop_body_with_head() {
  // No handler reads this body. What came with the head is dropped now, and a
  // body whose framing is broken is refused before any handler runs.
  for (;;) {
    const body_step s = read_body_piece();
    if (s == body_step::broken) return false;
    if (s != body_step::more) return true;
  }
}

connection::body_step connection::read_body_piece() {
  if (parser_->is_done()) return body_step::done;
  if (buffer_.empty()) return body_step::need_bytes;
  error_code ec;
  const std::size_t n = parser_->put_body(asio::buffer(buffer_.bytes().data(), buffer_.size()), ec);
  buffer_.begin += n;
  if (n > 0) set_deadline(body_deadline());
  if (ec == bhttp::error::need_more || (!ec && n == 0)) return body_step::need_bytes;
  if (ec) return body_step::broken;
  return parser_->is_done() ? body_step::done : body_step::more;
}

bool connection::close_after_unread_body() const noexcept {
  // The rest of the body is dropped after the answer when it is small; else the
  // connection closes. A client waiting for 100 Continue may send it or not.
  if (parser_->is_done()) return false;
  const auto declared = parser_->declared_length();
  return !declared || *declared > owner_.config().discard_body_limit || parser_->expects_continue();
}

template <class F>
std::optional<http::answer> connection::guarded(std::string_view handler, F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (...) {
    report_fault(handler);
    fail_request();
    return std::nullopt;
  }
}

std::optional<http::answer> connection::answer_route(http::route_result& route) {
  const http::handlers& handlers = owner_.app().handlers();
  return std::visit(
      [&](auto& r) -> std::optional<http::answer> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, http::route_index>) {
          return guarded("get_index", [&] { return handlers.get_index(); });
        } else if constexpr (std::is_same_v<R, http::route_view>) {
          return guarded("show_post", [&] { return handlers.show_post(r.givenid, r.password, http::request(fields_)); });
        } else if constexpr (std::is_same_v<R, http::route_refused>) {
          return std::move(r.refusal);
        } else {
          return http::answer{404, {}, {}};
        }
      },
      route);
}

void connection::on_body(std::string_view piece, error_code& ec) {
  if (!form_ || refusal_) return;
  if (auto fed = form_->feed(piece); !fed) {
    refusal_ = std::make_unique<http::answer>(std::move(fed.error()));
    ec = bhttp::error::body_limit;
  }
}

connection::step connection::on_form_bytes() {
  for (body_step s = body_step::more; s != body_step::done;) {
    if (!parser_->is_done() && !buffer_.empty() && !reserve_body_memory(buffer_.size())) return step::wait;
    s = read_body_piece();
    if (refusal_) {
      // The rest of the body is not read: the connection closes after the answer.
      end_form();
      respond(std::move(*std::exchange(refusal_, nullptr)), true);
      return step::wait;
    }
    if (s == body_step::need_bytes) return step::need_bytes;
    if (s == body_step::broken) {
      refuse(400);
      return step::wait;
    }
  }
  clear_deadline();
  auto post = form_->finish();
  end_form();
  if (!post) {
    respond(std::move(post.error()), false);
    return step::wait;
  }
  auto a = guarded("post_index", [&] { return owner_.app().handlers().post_index(*post, http::request(fields_)); });
  // The content's buffer is the body's: the next body read here reuses it.
  http::form_reader::recycle(std::move(post->content));
  if (!a) return step::wait;
  respond(std::move(*a), false);
  return step::wait;
}

connection::step connection::on_discard_bytes() {
  for (body_step s = body_step::more; s != body_step::done;) {
    s = read_body_piece();
    if (s == body_step::need_bytes) return step::need_bytes;
    if (s == body_step::broken) {
      // Its answer is out already; a broken body ends the connection.
      close_now();
      return step::wait;
    }
  }
  next_request();
  return advance();
}

connection::step connection::on_closing_bytes() {
  buffer_.begin = buffer_.end = 0;
  return step::need_bytes;
}

// Writing ------------------------------------------------------------------

void connection::respond(http::answer a, bool close_after) {
  const bool keep = !close_after && parser_ && parser_->is_header_done() && parser_->keep_alive() &&
                    !owner_.stopping();
  close_after_ = !keep;
  http::connection_header conn = http::connection_header::none;
  if (version_ == 10 && keep) conn = http::connection_header::keep_alive;
  if (version_ != 10 && !keep) conn = http::connection_header::close;
  head_out_.clear();
  http::append_head(head_out_, a, a.body_size(), version_ == 10 ? 10 : 11, conn, owner_.date());
  after_write_ = !keep ? phase::closing : parser_->is_done() ? phase::head : phase::discard;
  phase_ = phase::writing;
  write_answer(std::move(a), head_request_);
}

void connection::refuse(unsigned status) {
  respond(http::answer{status, {}, {}}, true);
}

void connection::send_continue() {
  phase_ = phase::writing;
  after_write_ = phase::form_body;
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
        if (phase_ == phase::closed) return;
        if (ec) {
          close_now();
          return;
        }
        on_written();
      });
}

void connection::on_written() {
  if (after_write_ == phase::form_body) {
    phase_ = phase::form_body;
    set_deadline(body_deadline());
    drive();
    return;
  }
  ++served_;
  out_.release();
  if (close_after_) {
    begin_close();
  } else if (after_write_ == phase::discard) {
    phase_ = phase::discard;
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
  phase_ = phase::head;
  set_deadline(clock::now() + owner_.config().keep_alive_timeout);
}

void connection::begin_close() {
  release_request();
  phase_ = phase::closing;
  // Shut our side and read until the peer's end, so that unread bytes of its
  // request do not make our stack reset the connection under the answer.
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close_now();
    return;
  }
  buffer_.begin = buffer_.end = 0;
  set_deadline(clock::now() + owner_.config().disconnect_timeout);
}

void connection::end_form() noexcept {
  form_.reset();
  lease_.reset();
}

void connection::release_request() noexcept {
  parser_.reset();
  end_form();
  body_end_ = memory_wait_end_ = clock::time_point::max();
  fields_.clear();
  head_request_ = false;
  version_ = 11;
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
  if (generation != timer_generation_ || phase_ == phase::closed) return;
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
    report_fault("a timeout");
    close_now();
  }
}

void connection::on_deadline_steps() {
  clear_deadline();
  switch (phase_) {
    case phase::head:
      // A silent keep-alive connection just ends; a request that has begun
      // (or the first one, even unbegun) is told.
      if (served_ == 0 || scanner_.started()) {
        refuse(408);
      } else {
        close_now();
      }
      return;
    case phase::form_body:
      if (memory_wait_end_ != clock::time_point::max()) {
        if (clock::now() < memory_wait_end_) {
          drive();
          return;
        }
        end_form();
        respond(busy_answer(), true);
        return;
      }
      end_form();
      refuse(408);
      return;
    case phase::discard:
    case phase::building:
    case phase::writing:
    case phase::closing:
      close_now();
      return;
    case phase::closed:
      return;
  }
}

}  // namespace tolvek::server
