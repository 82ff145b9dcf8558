// One request from the end of its head to its answer: the route, the reader of
// its body (the form, or a body no handler reads and that is dropped), the
// handler call and every answer the server gives of its own once a head has
// been read. It holds no socket, buffer, deadline or budget: the connection
// hands it the head's parser and the bytes read, and it hands back what to do
// next as a value.
//
//   exchange ex(app, parser, fields, target, config.discard_body_limit);
//   auto step = ex.start(buffer);                 // answer_now, build_answer, read_more, continue_first, fault
//   while (holds<read_more>(step)) { read into buffer; reserve ex.memory_for(buffer.size()); step = ex.take(buffer); }
//   if (holds<build_answer>(step)) step = ex.build();   // within the answer budget
//   ... after the answer, while ex.body_left(): step = ex.take(buffer);   // body_done, read_more or drop
#pragma once

#include "http/answer.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "main/fault.hpp"
#include "main/read_buffer.hpp"
#include "main/request_parser.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace tolvek::main {

/// Send this answer now. `close`: the connection closes after it, whatever
/// the request asked (the rest of its body is not read).
struct answer_now {
  http::answer answer;
  bool close = false;
};
/// Take room in the answer budget, then call build().
struct build_answer {};
/// The body goes on: read more and pass it to take().
struct read_more {};
/// Send "100 Continue", then read the body.
struct continue_first {};
/// The body left after the answer has been read and dropped: the next request may follow.
struct body_done {};
/// The body left after the answer is broken: close the connection without a word.
struct drop {};

/// What the connection does next for a request. A `fault` (a handler threw)
/// fails the request: the connection reports it and answers an empty 500.
using exchange_step = std::variant<answer_now, build_answer, read_more, continue_first, body_done, drop, fault>;

class exchange final : private body_sink {
 public:
  /// `parser` has read the head, whose fields and target are `fields` and
  /// `target`. A body no handler reads is dropped after the answer up to
  /// `discard_limit` bytes; a larger one closes the connection.
  exchange(const http::application& app, request_parser& parser, const http::header_fields& fields,
           const std::string& target, std::size_t discard_limit);
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;
  ~exchange();

  /// Routes the request and begins its body with what `buffer` holds of it.
  [[nodiscard]] exchange_step start(read_buffer& buffer);
  /// Takes the body bytes of `buffer`: the form's, or those dropped after the answer.
  [[nodiscard]] exchange_step take(read_buffer& buffer);
  /// Calls the handler of a page route: answer_now, or the handler's fault.
  [[nodiscard]] exchange_step build();

  /// The body memory that reading `raw` more bytes makes the request hold in
  /// all; 0 for a body that is dropped.
  [[nodiscard]] std::size_t memory_for(std::size_t raw) const noexcept;
  /// The request's body has not ended.
  [[nodiscard]] bool body_left() const noexcept { return !parser_.is_done(); }
  /// A HEAD request: its answer goes without its body.
  [[nodiscard]] bool head_only() const noexcept;

  /// The body's deadline has passed.
  [[nodiscard]] exchange_step timed_out();
  /// A chunk line or a trailer is longer than a head may be.
  [[nodiscard]] exchange_step line_too_long();
  /// The client's bytes ended before the body did.
  [[nodiscard]] exchange_step input_ended();
  /// No room came within its wait, in the body budget for the form or in the
  /// answer budget for the page.
  [[nodiscard]] answer_now busy() const;
  /// An empty answer with `status` (400, 408, 431, 500), after which the connection closes.
  [[nodiscard]] static answer_now refusal(unsigned status);

 private:
  enum class reader : std::uint8_t {
    form,     ///< the form of a form route, before its answer
    discard,  ///< a body no handler reads, dropped after its answer
  };
  /// Where one pass of the body's framing over the buffered bytes left it.
  enum class body_step : std::uint8_t { more, need_bytes, done, broken };

  [[nodiscard]] exchange_step start_form();
  [[nodiscard]] exchange_step take_form(read_buffer& buffer);
  [[nodiscard]] exchange_step finish_form();
  [[nodiscard]] exchange_step take_discarded(read_buffer& buffer);
  [[nodiscard]] body_step read_body_piece(read_buffer& buffer);
  /// Whether a body not read by the time of the answer closes the connection.
  [[nodiscard]] bool close_after_unread_body() const noexcept;
  void on_body(std::string_view piece, boost::system::error_code& ec) override;

  const http::application& app_;
  request_parser& parser_;
  const http::header_fields& fields_;
  const std::string& target_;
  std::size_t discard_limit_;
  http::route_result route_;
  std::optional<http::form_reader> form_;
  /// Why the form reader stopped the body.
  std::optional<http::answer> refusal_;
  reader reader_ = reader::discard;
  bool close_ = false;  ///< the page's answer closes the connection
};

}  // namespace tolvek::main
