// What a handler, or the application itself, answers to one request: a status,
// a body and, for the application's own error answers only, a content type.
// A body too large to hold at once is its first part plus a rest that is made
// piece by piece while the answer is written; its length is known beforehand.
//
//   return http::answer{200, std::move(page)};
//   return http::text_answer(404, "can not parse \"abc\" to a u64");
//   return http::answer{200, std::move(head), {}, std::move(rest)};   // rest: a body_rest
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek::http {

/// The bytes of a body after its first part, made while the answer is written.
class body_rest {
 public:
  virtual ~body_rest() = default;
  /// How many bytes it makes in all, fixed before the first is made.
  [[nodiscard]] virtual std::size_t size() const noexcept = 0;
  /// The next bytes, valid until the next call; empty once all of size() are
  /// made. Fails when they can no longer be made as counted; the answer is then
  /// broken off and its connection closed.
  [[nodiscard]] virtual std::expected<std::string_view, std::string> next() = 0;
  /// The most memory it holds while its bytes are made.
  [[nodiscard]] virtual std::size_t held_bytes() const noexcept = 0;
};

struct answer {
  unsigned status = 200;
  std::string body;
  /// Value of the content-type header; empty means the answer carries none.
  std::string_view content_type;
  /// What follows `body` on the wire, when the body was too large to hold.
  std::shared_ptr<body_rest> rest = nullptr;

  /// Bytes of the whole body.
  [[nodiscard]] std::size_t body_size() const noexcept { return body.size() + (rest ? rest->size() : 0); }
  /// Memory the answer holds while it is written.
  [[nodiscard]] std::size_t held_bytes() const noexcept {
    return body.capacity() + (rest ? rest->held_bytes() : 0);
  }
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

/// An answer with the content type "text/plain; charset=utf-8".
inline answer text_answer(unsigned status, std::string body) {
  return answer{status, std::move(body), text_plain_utf8};
}

}  // namespace tolvek::http
