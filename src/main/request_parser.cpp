#include "main/request_parser.hpp"

#include "text/ascii.hpp"

#include <boost/beast/http/error.hpp>

#include <limits>

namespace tolvek::server {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t max_field_part = std::numeric_limits<std::uint16_t>::max();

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

}  // namespace

request_parser::request_parser(bhttp::fields& fields, std::string& target, body_sink* sink)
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
  // The field store keeps names and values in 16-bit lengths (and throws past
  // them): a field that large is refused as too large a head.
  if (name_string.size() + 2 > max_field_part || value.size() + 2 > max_field_part) {
    ec = bhttp::error::header_limit;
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
    default:
      break;
  }
  fields_.insert(name, name_string, value);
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

std::size_t request_parser::on_body_impl(beast::string_view body, boost::system::error_code& ec) {
  if (sink_ != nullptr) sink_->on_body({body.data(), body.size()}, ec);
  return body.size();
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                               boost::system::error_code& ec) {
  if (sink_ != nullptr) sink_->on_body({body.data(), body.size()}, ec);
  return body.size();
}

}  // namespace tolvek::server
