#include "main/connection.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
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
constexpr std::string_view busy_text = "The service is busy. Please try again in a moment.";

/// Reads in a row before a connection lets the others of its worker go first.
constexpr int reads_per_turn = 16;

}  // namespace

connection::connection(worker& owner, tcp::socket socket)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(owner.context()),
      out_(owner.budget(), owner.context().get_executor(), owner.config().answer_allowance,
           owner.config().answer_wait),
      scanner_({owner.config().max_header_fields, owner.config().max_head_bytes}) {}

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

void connection::on_stop() {
  if (idle()) close_now();
}

bool connection::idle() const noexcept {
  return phase_ == phase::head && served_ > 0 && buffer_.empty() && !scanner_.started();
}

void connection::close_now() noexcept {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  owner_.give_back(buffer_);
  release_request();
  release_answer();
  owner_.on_closed(*this);
}

// Reading ------------------------------------------------------------------

void connection::drive() {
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
  if (phase_ == phase::writing) return;
  drive();
}

void connection::on_eof() {
  if (phase_ == phase::form_body) {
    // The client may only have shut its sending side: tell it why.
    form_.reset();
    respond(http::form_reader::read_failure("the connection ended before the end of the body"), true);
    return;
  }
  close_now();
}

connection::step connection::on_head_bytes() {
  if (buffer_.empty() && !scanner_.started()) return step::need_bytes;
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
    refuse(ec == bhttp::error::header_limit ? 431 : 400);
    return step::wait;
  }
  clear_deadline();
  return on_head_done();
}

connection::step connection::on_head_done() {
  head_request_ = parser_->method() == bhttp::verb::head;
  const http::application& app = owner_.app();
  auto route = app.route(parser_->method(), target_);
  const http::request req(fields_);

  if (std::holds_alternative<http::route_submit>(route)) {
    // The form reader sees the head first, so that a refused declared length
    // is answered without a 100 Continue and before any body byte is read.
    auto reader = http::form_reader::start(req, parser_->declared_length(), app.form_limit());
    if (!reader) {
      respond(std::move(reader.error()), !parser_->is_done());
      return step::wait;
    }
    form_.emplace(std::move(*reader));
    form_refused_ = false;
    parser_->set_sink(this);
    phase_ = phase::form_body;
    if (parser_->is_done()) return on_form_bytes();
    set_deadline(clock::now() + owner_.config().body_timeout);
    if (parser_->expects_continue() && version_ == 11) {
      send_continue();
      return step::wait;
    }
    return on_form_bytes();
  }

  // No handler reads this body. What came with the head is dropped now, and a
  // body whose framing is broken is refused before any handler runs.
  if (!parser_->is_done()) {
    error_code ec;
    while (!buffer_.empty() && !parser_->is_done()) {
      const std::size_t n = parser_->put_body(asio::buffer(buffer_.bytes().data(), buffer_.size()), ec);
      buffer_.begin += n;
      if (ec || n == 0) break;
    }
    if (ec && ec != bhttp::error::need_more) {
      refuse(400);
      return step::wait;
    }
  }

  // The rest of the body is dropped after the answer when it is small; else the
  // connection closes. A client waiting for 100 Continue may send it or not.
  bool close = false;
  if (!parser_->is_done()) {
    const auto declared = parser_->declared_length();
    close = !declared || *declared > owner_.config().discard_body_limit || parser_->expects_continue();
  }
  if (std::holds_alternative<http::route_index>(route) || std::holds_alternative<http::route_view>(route)) {
    // Pages are built within the server's answer budget; nothing is read meanwhile.
    phase_ = phase::writing;
    out_.when_room(
        shared_from_this(), [this, route = std::move(route), close] { respond(answer_to(route), close); },
        [this, close] { respond(http::text_answer(503, std::string(busy_text)), close); });
    return step::wait;
  }
  respond(answer_to(route), close);
  return step::wait;
}

http::answer connection::answer_to(const http::route_result& route) {
  const http::application& app = owner_.app();
  const http::request req(fields_);
  return std::visit(
      [&](const auto& r) -> http::answer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, http::route_index>) {
          return app.handlers().get_index();
        } else if constexpr (std::is_same_v<R, http::route_view>) {
          return app.handlers().show_post(r.givenid, r.password, req);
        } else if constexpr (std::is_same_v<R, http::route_refused>) {
          return r.refusal;
        } else {
          return http::answer{404, {}, {}};
        }
      },
      route);
}

void connection::on_body(std::string_view piece, error_code& ec) {
  if (!form_ || form_refused_) return;
  if (auto fed = form_->feed(piece); !fed) {
    answer_ = std::move(fed.error());
    form_refused_ = true;
    ec = bhttp::error::body_limit;
  }
}

connection::step connection::on_form_bytes() {
  while (!parser_->is_done()) {
    if (buffer_.empty()) return step::need_bytes;
    error_code ec;
    const std::size_t n = parser_->put_body(asio::buffer(buffer_.bytes().data(), buffer_.size()), ec);
    buffer_.begin += n;
    if (form_refused_) {
      // The rest of the body is not read: the connection closes after the answer.
      form_.reset();
      respond(std::move(answer_), true);
      return step::wait;
    }
    if (n > 0) set_deadline(clock::now() + owner_.config().body_timeout);
    if (ec == bhttp::error::need_more || (!ec && n == 0)) return step::need_bytes;
    if (ec) {
      refuse(400);
      return step::wait;
    }
  }
  clear_deadline();
  auto post = form_->finish();
  form_.reset();
  if (!post) {
    respond(std::move(post.error()), false);
    return step::wait;
  }
  respond(owner_.app().handlers().post_index(*post, http::request(fields_)), false);
  return step::wait;
}

connection::step connection::on_discard_bytes() {
  while (!parser_->is_done()) {
    if (buffer_.empty()) return step::need_bytes;
    error_code ec;
    const std::size_t n = parser_->put_body(asio::buffer(buffer_.bytes().data(), buffer_.size()), ec);
    buffer_.begin += n;
    if (n > 0) set_deadline(clock::now() + owner_.config().body_timeout);
    if (ec == bhttp::error::need_more || (!ec && n == 0)) return step::need_bytes;
    if (ec) {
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
  answer_ = std::move(a);
  const bool keep = !close_after && parser_ && parser_->is_header_done() && parser_->keep_alive() &&
                    !owner_.stopping();
  close_after_ = !keep;
  http::connection_header conn = http::connection_header::none;
  if (version_ == 10 && keep) conn = http::connection_header::keep_alive;
  if (version_ != 10 && !keep) conn = http::connection_header::close;
  head_out_.clear();
  http::append_head(head_out_, answer_, answer_.body_size(), version_ == 10 ? 10 : 11, conn, owner_.date());
  after_write_ = !keep ? phase::closing : parser_->is_done() ? phase::head : phase::discard;
  phase_ = phase::writing;
  set_deadline(clock::now() + owner_.config().write_timeout);
  out_.write(
      socket_, head_out_, std::move(answer_), head_request_, shared_from_this(),
      [this] { set_deadline(clock::now() + owner_.config().write_timeout); },
      [this](const error_code& ec) { on_written(ec); });
}

void connection::refuse(unsigned status) {
  respond(http::answer{status, {}, {}}, true);
}

void connection::send_continue() {
  phase_ = phase::writing;
  after_write_ = phase::form_body;
  set_deadline(clock::now() + owner_.config().write_timeout);
  asio::async_write(socket_, asio::buffer(continue_answer.data(), continue_answer.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
}

void connection::on_written(const error_code& ec) {
  if (phase_ == phase::closed) return;
  if (ec) {
    close_now();
    return;
  }
  if (after_write_ == phase::form_body) {
    phase_ = phase::form_body;
    set_deadline(clock::now() + owner_.config().body_timeout);
    drive();
    return;
  }
  ++served_;
  release_answer();
  if (close_after_) {
    begin_close();
  } else if (after_write_ == phase::discard) {
    phase_ = phase::discard;
    set_deadline(clock::now() + owner_.config().body_timeout);
  } else {
    next_request();
  }
  drive();
}

void connection::next_request() {
  release_request();
  if (owner_.stopping()) {
    begin_close();
    return;
  }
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

void connection::release_answer() noexcept {
  // Assigning an empty string keeps the old capacity (the empty one is stored
  // inline and copied over), so an idle connection would hold on to its last
  // page; swapping frees it.
  std::string().swap(answer_.body);
  answer_ = {};
  out_.release();
}

void connection::release_request() noexcept {
  parser_.reset();
  form_.reset();
  fields_.clear();
  head_request_ = false;
  version_ = 11;
  if (target_.capacity() > 1024) std::string().swap(target_);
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

void connection::on_deadline() {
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
      form_.reset();
      refuse(408);
      return;
    case phase::discard:
    case phase::writing:
    case phase::closing:
      close_now();
      return;
    case phase::closed:
      return;
  }
}

}  // namespace tolvek::server
