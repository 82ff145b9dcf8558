// The HTTP/1 request parser of a connection: Beast's parser with the framing
// checks it leaves out. It refuses, as request-smuggling vectors, what Beast
// accepts: two Content-Length fields (even equal ones), a Content-Length list,
// two Transfer-Encoding fields, a transfer coding other than chunked, both
// framings together, Transfer-Encoding in HTTP/1.0, and an HTTP/1.0 POST
// without Content-Length. Fields go into our own store, which holds a name or
// value of any size the head limit allows.
//
// The parser keeps no storage of its own: the fields and the target go into
// objects of the connection, reused from one request to the next, and body
// bytes go to a sink as they are parsed.
//
//   request_parser p(fields, target, &sink);
//   p.put(boost::asio::buffer(head), ec);        // the head, as the scanner found it
//   p.put(boost::asio::buffer(rest), ec);        // body bytes reach sink.on_body()
#pragma once

#include "http/request.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::main {

/// Receives the body bytes of a request, chunked framing removed.
class body_sink {
 public:
  /// Setting `ec` stops the parser; put() then returns that error.
  virtual void on_body(std::string_view piece, boost::system::error_code& ec) = 0;

 protected:
  ~body_sink() = default;
};

/// Looks for a line feed without its carriage return in the framing of a
/// chunked body that lies between the chunks' data: a chunk-size line, and
/// after the last chunk the trailer up to its empty line. It goes on where it
/// stopped as more bytes of the same stretch arrive.
class chunk_framing_check {
 public:
  /// A new stretch of framing begins; `after_data` when a chunk's data ends
  /// there, so that its CRLF comes first.
  void restart(bool after_data) noexcept;
  /// False once `bytes`, the stretch from its start (at least what was passed
  /// before), holds a bare line feed, or a chunk's data is followed by
  /// anything but CRLF.
  [[nodiscard]] bool sound(std::string_view bytes) noexcept;
  /// The bytes checked so far hold the whole last-chunk line.
  [[nodiscard]] bool past_last_chunk() const noexcept;

 private:
  enum class state : std::uint8_t { data_crlf, data_lf, size, size_line, trailer_line_start, empty_line_cr, trailer_line, done };
  state state_ = state::size;
  std::size_t pos_ = 0;
  bool nonzero_ = false;  ///< the chunk size has a digit other than 0
};

class request_parser final : public boost::beast::http::basic_parser<true> {
 public:
  /// `fields` and `target` are cleared and filled; `sink` may be null until
  /// the body is read.
  request_parser(http::header_fields& fields, std::string& target, body_sink* sink);

  void set_sink(body_sink* sink) noexcept { sink_ = sink; }

  /// put() for the bytes after the head. Once Beast's chunk parser has seen the
  /// last-chunk line it asserts when called again on fewer than five bytes;
  /// every chunked body ends in "0\r\n\r\n" and Beast keeps that line
  /// unconsumed until the trailer is complete, so holding back a shorter tail
  /// from then on never stalls a valid request, and before it Beast sees every
  /// byte as it comes. A line feed without its carriage return in the framing
  /// between chunks, or anything but CRLF after a chunk's data, fails at once,
  /// however few bytes it came with: Beast would wait for a trailer end that
  /// such a line never gives, or for more bytes than the CRLF.
  std::size_t put_body(boost::asio::const_buffer bytes, boost::system::error_code& ec);

  [[nodiscard]] boost::beast::http::verb method() const noexcept { return method_; }
  [[nodiscard]] unsigned version() const noexcept { return version_; }
  /// The Content-Length value, when the request has one.
  [[nodiscard]] std::optional<std::uint64_t> declared_length() const noexcept { return declared_length_; }
  /// Expect: 100-continue was sent.
  [[nodiscard]] bool expects_continue() const noexcept { return expect_continue_; }
  /// The connection stays open after this request. A close option wins over
  /// keep-alive in either version (Beast lets keep-alive win in HTTP/1.0).
  [[nodiscard]] bool keep_alive() const { return !close_option_ && basic_parser::keep_alive(); }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::system::error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  http::header_fields& fields_;
  std::string& target_;
  body_sink* sink_;
  std::optional<std::uint64_t> declared_length_;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
  unsigned content_length_fields_ = 0;
  unsigned transfer_encoding_fields_ = 0;
  chunk_framing_check framing_;
  std::uint64_t chunk_left_ = 0;  ///< data bytes of the current chunk still to come
  bool chunk_seen_ = false;       ///< a chunk with data has begun
  bool in_trailer_ = false;
  bool expect_continue_ = false;
  bool close_option_ = false;  ///< a Connection field names "close"
};

}  // namespace tolvek::main
