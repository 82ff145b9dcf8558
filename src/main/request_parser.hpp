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

namespace tolvek::server {

/// Receives the body bytes of a request, chunked framing removed.
class body_sink {
 public:
  /// Setting `ec` stops the parser; put() then returns that error.
  virtual void on_body(std::string_view piece, boost::system::error_code& ec) = 0;

 protected:
  ~body_sink() = default;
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
  /// never stalls a valid request.
  std::size_t put_body(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
    if (chunked() && !is_done() && bytes.size() < 5) {
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    return put(bytes, ec);
  }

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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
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
  bool in_trailer_ = false;
  bool expect_continue_ = false;
  bool close_option_ = false;  ///< a Connection field names "close"
};

}  // namespace tolvek::server
