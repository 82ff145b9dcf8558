#include "main/exchange.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <expected>
#include <utility>

namespace tolvek::main {
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

/// What `call` returns, or the fault it threw. A handler's exception (out of
/// memory, say) fails its own request and nothing else.
template <class F>
std::expected<http::answer, fault> guarded(std::string_view handler, F&& call) noexcept {
  try {
    return std::forward<F>(call)();
  } catch (...) {
    return std::unexpected(fault::current(handler));
  }
}

exchange_step answer_or_fault(std::expected<http::answer, fault> a, bool close) {
  if (!a) return std::move(a.error());
  return answer_now{std::move(*a), close};
}

}  // namespace

exchange::exchange(const http::application& app, request_parser& parser, const http::header_fields& fields,
                   const std::string& target, std::size_t discard_limit)
    : app_(app), parser_(parser), fields_(fields), target_(target), discard_limit_(discard_limit) {}

exchange::~exchange() { parser_.set_sink(nullptr); }

answer_now exchange::busy() const {
  // A form waiting for body memory has not been read; a page's unread body
  // closes the connection as its own answer would.
  return {http::text_answer(503, "The service is busy. Please try again in a moment."),
          reader_ == reader::form || close_};
}

answer_now exchange::refusal(unsigned status) { return {http::answer{status, {}, {}}, true}; }

bool exchange::head_only() const noexcept { return parser_.method() == bhttp::verb::head; }

std::size_t exchange::memory_for(std::size_t raw) const noexcept {
  if (reader_ != reader::form || !form_ || parser_.is_done()) return 0;
  return form_->memory_after(raw);
}

exchange_step exchange::start(read_buffer& buffer) {
  route_ = app_.route(parser_.method(), target_);
  const http::route_kind kind = http::kind_of(route_);
  if (kind == http::route_kind::form) return start_form();
  // No handler reads this body. What came with the head is dropped now, and a
  // body whose framing is broken is refused before any handler runs.
  for (body_step s = body_step::more; s != body_step::need_bytes && s != body_step::done;) {
    s = read_body_piece(buffer);
    if (s == body_step::broken) return refusal(400);
  }
  close_ = close_after_unread_body();
  // Pages are built within the server's answer budget; a refusal goes at once.
  if (kind == http::route_kind::page) return build_answer{};
  return answer_now{app_.call(route_, http::request(fields_), nullptr), close_};
}

exchange_step exchange::build() {
  return answer_or_fault(guarded(http::handler_name(route_),
                                 [&] { return app_.call(route_, http::request(fields_), nullptr); }),
                         close_);
}

exchange_step exchange::start_form() {
  // The form reader sees the head first, so that a refused declared length
  // is answered without a 100 Continue and before any body byte is read.
  auto started = http::form_reader::start(http::request(fields_), parser_.declared_length(), app_.form_limit());
  if (!started) return answer_now{std::move(started.error()), !parser_.is_done()};
  form_.emplace(std::move(*started));
  reader_ = reader::form;
  parser_.set_sink(this);
  if (parser_.is_done()) return finish_form();
  if (parser_.expects_continue() && parser_.version() == 11) return continue_first{};
  // The connection holds body memory for the bytes before it passes them on.
  return read_more{};
}

exchange_step exchange::take(read_buffer& buffer) {
  return reader_ == reader::form ? take_form(buffer) : take_discarded(buffer);
}

exchange_step exchange::take_form(read_buffer& buffer) {
  for (body_step s = body_step::more; s != body_step::done;) {
    s = read_body_piece(buffer);
    if (refusal_) {
      // The rest of the body is not read: the connection closes after the answer.
      form_.reset();
      return answer_now{std::move(*std::exchange(refusal_, std::nullopt)), true};
    }
    if (s == body_step::need_bytes) return read_more{};
    if (s == body_step::broken) {
      form_.reset();
      return refusal(400);
    }
  }
  return finish_form();
}

exchange_step exchange::finish_form() {
  auto post = form_->finish();
  form_.reset();
  parser_.set_sink(nullptr);
  reader_ = reader::discard;
  if (!post) return answer_now{std::move(post.error()), false};
  auto a = guarded(http::handler_name(route_), [&] { return app_.call(route_, http::request(fields_), &*post); });
  // The content's buffer is the body's: the next body read here reuses it.
  http::form_reader::recycle(std::move(post->content));
  return answer_or_fault(std::move(a), false);
}

exchange_step exchange::take_discarded(read_buffer& buffer) {
  for (body_step s = body_step::more; s != body_step::done;) {
    s = read_body_piece(buffer);
    if (s == body_step::need_bytes) return read_more{};
    // Its answer is out already; a broken body ends the connection.
    if (s == body_step::broken) return drop{};
  }
  return body_done{};
}

exchange_step exchange::timed_out() {
  if (reader_ != reader::form) return drop{};
  form_.reset();
  return refusal(408);
}

exchange_step exchange::line_too_long() {
  if (reader_ != reader::form) return drop{};
  form_.reset();
  return refusal(400);
}

exchange_step exchange::input_ended() {
  if (reader_ != reader::form) return drop{};
  // The client may only have shut its sending side: tell it why.
  form_.reset();
  return answer_now{http::form_reader::read_failure("the connection ended before the end of the body"), true};
}

exchange::body_step exchange::read_body_piece(read_buffer& buffer) {
  if (parser_.is_done()) return body_step::done;
  if (buffer.empty()) return body_step::need_bytes;
  error_code ec;
  const std::string_view bytes = buffer.bytes();
  buffer.consume(parser_.put_body(boost::asio::buffer(bytes.data(), bytes.size()), ec));
  if (ec == bhttp::error::need_more || (!ec && buffer.size() == bytes.size())) return body_step::need_bytes;
  if (ec) return body_step::broken;
  return parser_.is_done() ? body_step::done : body_step::more;
}

bool exchange::close_after_unread_body() const noexcept {
  // The rest of the body is dropped after the answer when it is small; else the
  // connection closes. A client waiting for 100 Continue may send it or not.
  if (parser_.is_done()) return false;
  const auto declared = parser_.declared_length();
  return !declared || *declared > discard_limit_ || parser_.expects_continue();
}

void exchange::on_body(std::string_view piece, error_code& ec) {
  if (!form_ || refusal_) return;
  if (auto fed = form_->feed(piece); !fed) {
    refusal_ = std::move(fed.error());
    ec = bhttp::error::body_limit;
  }
}

}  // namespace tolvek::main
