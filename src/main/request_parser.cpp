#include "main/request_parser.hpp"

#include "text/ascii.hpp"

#include <boost/beast/http/error.hpp>

#include <limits>

namespace tolvek::main {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

/// 1*DIGIT, without overflow.
std::optional<std::uint64_t> parse_length(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

/// The comma-separated options of a Connection value hold "close" (any case).
bool has_close_option(std::string_view value) noexcept {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (text::iequals(text::trim_ows(value.substr(0, comma)), "close")) return true;
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
  }
  return false;
}

}  // namespace

bool chunk_framing_check::past_last_chunk() const noexcept {
  return state_ == state::trailer_line_start || state_ == state::empty_line_cr || state_ == state::trailer_line;
}

void chunk_framing_check::restart(bool after_data) noexcept {
  state_ = after_data ? state::data_crlf : state::size;
  pos_ = 0;
  nonzero_ = false;
}

bool chunk_framing_check::sound(std::string_view bytes) noexcept {
  for (; pos_ < bytes.size() && state_ != state::done; ++pos_) {
    const char c = bytes[pos_];
    if (c == '\n' && (pos_ == 0 || bytes[pos_ - 1] != '\r')) return false;
    switch (state_) {
      case state::data_crlf:
        // Beast looks at the CRLF after a chunk's data only once it holds
        // four bytes there, which a short last read may never bring.
        if (c != '\r') return false;
        state_ = state::data_lf;
        break;
      case state::data_lf:
        if (c != '\n') return false;
        state_ = state::size;
        break;
      case state::size:
        if (c == '0') break;
        if ((c >= '1' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
          nonzero_ = true;
          break;
        }
        state_ = state::size_line;
        break;
      case state::size_line:
        // A chunk's data follows its size line; after the last chunk, a trailer.
        if (c == '\n') state_ = nonzero_ ? state::done : state::trailer_line_start;
        break;
      case state::trailer_line_start:
        state_ = c == '\r' ? state::empty_line_cr : state::trailer_line;
        break;
      case state::empty_line_cr:
        state_ = c == '\n' ? state::done : state::trailer_line;
        break;
      case state::trailer_line:
        if (c == '\n') state_ = state::trailer_line_start;
        break;
      case state::done:
        break;
    }
  }
  return true;
}

request_parser::request_parser(http::header_fields& fields, std::string& target, body_sink* sink)
    : fields_(fields), target_(target), sink_(sink) {
  fields_.clear();
  target_.clear();
  // The connection bounds the head (and so trailers) before the parser sees it;
  // the form extraction bounds the body.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
  eager(true);
}

void request_parser::on_request_impl(bhttp::verb method, beast::string_view, beast::string_view target, int version,
                                     boost::system::error_code&) {
  method_ = method;
  version_ = static_cast<unsigned>(version);
  target_.assign(target.data(), target.size());
}

void request_parser::on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void request_parser::on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                                   boost::system::error_code& ec) {
  // Trailer fields are parsed for their syntax and then dropped: no handler
  // reads them, and framing fields there would be smuggling.
  if (in_trailer_) {
    if (name == bhttp::field::content_length || name == bhttp::field::transfer_encoding) {
      ec = bhttp::error::bad_value;
    }
    return;
  }
  const std::string_view v(value.data(), value.size());
  switch (name) {
    case bhttp::field::content_length: {
      const auto length = parse_length(text::trim_ows(v));
      if (++content_length_fields_ > 1 || !length) {
        ec = bhttp::error::bad_content_length;
        return;
      }
      declared_length_ = length;
      break;
    }
    case bhttp::field::transfer_encoding:
      if (++transfer_encoding_fields_ > 1 || !text::iequals(text::trim_ows(v), "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      break;
    case bhttp::field::expect:
      if (text::iequals(text::trim_ows(v), "100-continue")) expect_continue_ = true;
      break;
    case bhttp::field::connection:
      if (has_close_option(v)) close_option_ = true;
      break;
    default:
      break;
  }
  fields_.add({name_string.data(), name_string.size()}, v);
}

void request_parser::on_header_impl(boost::system::error_code& ec) {
  in_trailer_ = true;
  if (transfer_encoding_fields_ != 0 && (content_length_fields_ != 0 || version_ == 10)) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // An HTTP/1.0 body has no end but the connection's unless its length is given.
  if (version_ == 10 && method_ == bhttp::verb::post && !declared_length_) {
    ec = bhttp::error::bad_content_length;
  }
}

std::size_t request_parser::put_body(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
  const std::string_view all(static_cast<const char*>(bytes.data()), bytes.size());
  std::size_t taken = 0;
  // Only past the last-chunk line is a short tail held back: until then Beast
  // takes any number of bytes and refuses broken framing as soon as it holds it.
  if (chunked() && !is_done() && framing_.past_last_chunk() && all.size() < 5) {
    ec = bhttp::error::need_more;
  } else {
    taken = put(bytes, ec);
    // Beast takes the framing between chunks only whole: what it took ends a stretch.
    if (taken > 0) framing_.restart(chunk_seen_);
    if (ec && ec != bhttp::error::need_more) return taken;
  }
  if (chunked() && !is_done() && chunk_left_ == 0 && !framing_.sound(all.substr(taken))) {
    ec = bhttp::error::bad_chunk;
  }
  return taken;
}

void request_parser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                                          boost::system::error_code& ec) {
  // Beast takes any byte inside a quoted extension value, a bare line feed
  // among them; a chunk line that came whole is held to the framing's rule too.
  if (extensions.find('\n') != beast::string_view::npos) {
    ec = bhttp::error::bad_chunk_extension;
    return;
  }
  chunk_left_ = size;
  if (size != 0) chunk_seen_ = true;
}

std::size_t request_parser::on_body_impl(beast::string_view body, boost::system::error_code& ec) {
  if (sink_ != nullptr) sink_->on_body({body.data(), body.size()}, ec);
  return body.size();
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                               boost::system::error_code& ec) {
  chunk_left_ = remain - body.size();
  if (sink_ != nullptr) sink_->on_body({body.data(), body.size()}, ec);
  return body.size();
}

}  // namespace tolvek::main
