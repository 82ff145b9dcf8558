// One request through the exchange, as a connection drives it, with the bytes
// after its head arriving in pieces of the input's choosing.
//
// Properties: with the same bytes come with the head (none, or the input's
// first piece), however the rest is split, the exchange gives the same answer
// (status, media type, body and whether the connection closes), hands the
// handlers the same calls with the same forms, ends the body the same way
// after its answer (the next request may follow, or the connection is
// dropped) and leaves the same bytes for the next request. A form is answered
// only once it is read, so for the form route this holds as well between no
// bytes and some with the head. (A page is answered at once, and whether its
// connection stays open depends on how much of a body no handler reads had
// come by then.) A 413 names how much of the body had been decoded when it
// passed the limit, which depends on the pieces: of a 413 only its status,
// type and close are compared. Nothing reads or writes out of bounds (the
// sanitizers).
//
// Input: four bytes of piece sizes (0: all that is left), then the bytes of
// the connection, whose head ends at the first empty line. With EXCHANGE_SHOW
// set in the environment, the outcomes compared are written to standard error.
#include "fuzz_check.hpp"

#include "http/answer.hpp"
#include "http/router.hpp"
#include "main/exchange.hpp"
#include "main/read_buffer.hpp"
#include "main/request_parser.hpp"
#include "main/settings.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace {

using fuzz::check;
namespace main = tolvek::main;
namespace http = tolvek::http;

/// Handlers that write down every call, so that two runs can be compared.
http::handlers recording(std::shared_ptr<std::string> calls) {
  http::handlers h;
  h.get_index = [calls] {
    *calls += "index;";
    return http::answer{200, "index", {}};
  };
  h.post_index = [calls](const http::Post& p, const http::request&) {
    *calls += "post " + std::to_string(p.name.size()) + ":" + p.name + " " + std::to_string(p.content.size()) +
              ":" + p.content + ";";
    return http::answer{200, "saved", {}};
  };
  h.show_post = [calls](std::uint64_t id, const std::string& password, const http::request&) {
    *calls += "view " + std::to_string(id) + "/" + password + ";";
    if (password == "throw") throw std::runtime_error("handler failure");
    return http::answer{200, "view", {}};
  };
  return h;
}

/// Feeds the bytes after the head into a read buffer, a piece at a time.
class pieces {
 public:
  pieces(std::string_view bytes, std::array<std::uint8_t, 4> sizes) : rest_(bytes), sizes_(sizes) {}

  /// Pieces of `sizes` from the bytes, after an empty one that comes with the head.
  static pieces after_head(std::string_view bytes, std::array<std::uint8_t, 4> sizes) {
    pieces p(bytes, sizes);
    p.with_head_ = false;
    return p;
  }

  [[nodiscard]] bool left() const { return !rest_.empty(); }

  /// Appends the next piece to `buffer`: a size of 0 gives all that is left.
  void next(main::read_buffer& buffer, main::buffer_pool& pool) {
    if (!std::exchange(with_head_, true)) return;
    const std::uint8_t size = sizes_[turn_++ % sizes_.size()];
    std::size_t n = size == 0 ? rest_.size() : std::min<std::size_t>(rest_.size(), size);
    while (n > 0) {
      check(buffer.make_room(pool, std::size_t{8} << 20), "room in the read buffer");
      const std::size_t k = std::min(n, buffer.space_size());
      std::memcpy(buffer.space(), rest_.data(), k);
      buffer.filled(k);
      rest_.remove_prefix(k);
      n -= k;
    }
  }

 private:
  std::string_view rest_;
  std::array<std::uint8_t, 4> sizes_;
  std::size_t turn_ = 0;
  bool with_head_ = true;
};

/// What came of one request, in words.
struct outcome {
  std::string answer;  ///< status, media type, body, close; or the fault
  std::string after;   ///< how the body ended after the answer
  std::string calls;   ///< the handlers' calls
  std::string left;    ///< the bytes buffered for the next request, where it follows
  bool form = false;   ///< the request took the form route
};

std::string describe(const main::exchange_step& step) {
  if (const auto* a = std::get_if<main::answer_now>(&step)) {
    return std::to_string(a->answer.status) + " " + std::string(a->answer.content_type) + " [" + a->answer.body +
           "]" + (a->close ? " close" : "");
  }
  if (const auto* f = std::get_if<main::fault>(&step)) return "fault " + f->where;
  if (std::holds_alternative<main::body_done>(step)) return "body done";
  if (std::holds_alternative<main::drop>(step)) return "drop";
  return "step " + std::to_string(step.index());
}

/// The request of `head` with the bytes after it coming as `input`, through a
/// fresh exchange; nothing when the head is not one the parser takes.
std::optional<outcome> run(std::string_view head, pieces input) {
  auto calls = std::make_shared<std::string>();
  const http::application app(recording(calls));
  http::header_fields fields;
  std::string target;
  main::request_parser parser(fields, target, nullptr);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;

  main::buffer_pool pool;
  main::read_buffer buffer;
  input.next(buffer, pool);
  main::exchange ex(app, parser, fields, target, main::settings{}.discard_body_limit);

  // Follows the steps as the connection does until one it hands on. The body
  // begins with what is buffered; once it is being read, read_more asks for
  // the next piece, or ends the input.
  bool reading = false;
  const auto follow = [&](main::exchange_step step) {
    for (;;) {
      if (std::holds_alternative<main::continue_first>(step)) {
        reading = true;
        step = ex.take(buffer);
      } else if (std::holds_alternative<main::build_answer>(step)) {
        step = ex.build();
      } else if (std::holds_alternative<main::read_more>(step)) {
        if (reading) {
          if (!input.left()) return ex.input_ended();
          input.next(buffer, pool);
        }
        reading = true;
        step = ex.take(buffer);
      } else {
        return step;
      }
    }
  };

  outcome o;
  o.form = http::kind_of(app.route(parser.method(), target)) == http::route_kind::form;
  const main::exchange_step answered = follow(ex.start(buffer));
  o.answer = describe(answered);
  const auto* a = std::get_if<main::answer_now>(&answered);
  if (a != nullptr && !a->close && ex.body_left()) {
    reading = true;
    o.after = describe(follow(ex.take(buffer)));
  }
  o.calls = *calls;
  // The bytes left matter only where the next request is read from them.
  const bool goes_on = a != nullptr && !a->close && (o.after.empty() || o.after == "body done");
  if (goes_on) {
    // What the pieces have not handed in yet follows the bytes buffered.
    while (input.left()) {
      input.next(buffer, pool);
    }
    o.left = std::string(buffer.bytes());
  }
  return o;
}

/// The properties of two runs of one request; `how` names the second in the trace.
void same(const outcome& a, const outcome& b, const char* how) {
  if (std::getenv("EXCHANGE_SHOW") != nullptr) {
    for (const outcome* o : {&a, &b}) {
      std::fprintf(stderr, "%s: answer=%s | after=%s | calls=%s | left=%zu\n", o == &a ? "whole" : how,
                   o->answer.c_str(), o->after.c_str(), o->calls.c_str(), o->left.size());
    }
  }
  // A 413's text holds the size decoded when the limit was passed.
  const auto without_count = [](const std::string& answer) {
    return answer.starts_with("413 ") ? answer.substr(0, answer.find('[')) + answer.substr(answer.rfind(']') + 1)
                                      : answer;
  };
  check(without_count(b.answer) == without_count(a.answer), "the same answer however the body is split");
  check(b.calls == a.calls, "the same handler calls however the body is split");
  check(b.after == a.after, "the body ends the same way after the answer");
  check(b.left == a.left, "the same bytes are left for the next request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::array<std::uint8_t, 4> sizes{};
  std::memcpy(sizes.data(), data, 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > main::settings{}.head.max_bytes) return 0;
  const std::string_view head = bytes.substr(0, end + 4);
  const std::string_view body = bytes.substr(end + 4);

  // The body as one piece, and in the input's pieces, once the head is read.
  const auto whole = run(head, pieces::after_head(body, {0, 0, 0, 0}));
  if (!whole) return 0;
  const auto split = run(head, pieces::after_head(body, sizes));
  check(split.has_value(), "the head is read the same way twice");
  same(*whole, *split, "split");
  // The input's first piece with the head, the rest as one piece and in pieces.
  const auto first_whole = run(head, pieces(body, {sizes[0], 0, 0, 0}));
  const auto first_split = run(head, pieces(body, sizes));
  same(*first_whole, *first_split, "the first piece with the head, the rest split");
  if (whole->form) same(*whole, *first_split, "a form's first piece with the head, the rest split");
  return 0;
}
