// How every answer goes on the wire: status line in the request's version,
// content-length, date, connection where needed, content-type only for the
// application's own error answers, then the body. Header names are lower case.
//
//   std::string out;
//   http::append_head(out, a, a.body.size(), 11, http::connection_header::none, date);
//   out += a.body;
#pragma once

#include "http/answer.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace tolvek::http {

enum class connection_header {
  none,        ///< HTTP/1.1 kept open or HTTP/1.0 closed: no header
  close,       ///< HTTP/1.1 closed after this answer
  keep_alive,  ///< HTTP/1.0 kept open
};

/// The standard reason phrase of a status ("Not Found" for 404).
[[nodiscard]] std::string_view reason_phrase(unsigned status) noexcept;

/// Appends the status line and the header block, up to and including the empty
/// line, for an answer whose body is `body_size` bytes. `version` is 10 or 11;
/// `date` is an IMF-fixdate text.
void append_head(std::string& out, const answer& a, std::size_t body_size, unsigned version,
                 connection_header conn, std::string_view date);

/// `t` (seconds since the epoch, UTC) as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
/// times outside the years 1970..9999 are clamped into them.
[[nodiscard]] std::string imf_fixdate(std::time_t t);

/// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::string imf_fixdate_now();

}  // namespace tolvek::http
