// What a handler, or the application itself, answers to one request: a status,
// a body and, for the application's own error answers only, a content type.
//
//   return http::answer{200, std::move(page)};
//   return http::text_answer(404, "can not parse \"abc\" to a u64");
#pragma once

#include <string>
#include <string_view>

namespace tolvek::http {

struct answer {
  unsigned status = 200;
  std::string body;
  /// Value of the content-type header; empty means the answer carries none.
  std::string_view content_type;
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

/// An answer with the content type "text/plain; charset=utf-8".
inline answer text_answer(unsigned status, std::string body) {
  return answer{status, std::move(body), text_plain_utf8};
}

}  // namespace tolvek::http
