// Request heads as a connection reads them: bytes arrive in pieces, the head
// scanner finds the end of the head, the request parser reads it, the target is
// routed, and the body of POST / goes through the parser into the form reader.
//
// Properties: the scanner gives the same verdict however the bytes are split,
// and a head it calls complete is well formed line by line; a head our parser
// accepts is HTTP/1.0 or HTTP/1.1, and one Beast's stock parser accepts too,
// with the same method, target, version and fields; header lookup takes the first field of a name in
// any letter case; routing follows the reference rules; a body of POST / in
// the identity coding is refused with 413 exactly when it is over the limit.
//
// Input: four bytes of piece sizes, two of scanner limits, one of form limit,
// then the bytes of the connection.
#include "fuzz_check.hpp"
#include "route_check.hpp"

#include "http/form.hpp"
#include "http/request.hpp"
#include "main/head_scanner.hpp"
#include "main/request_parser.hpp"
#include "main/settings.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using fuzz::check;
using fuzz::is_utf8;
using tolvek::main::head_limits;
using tolvek::main::head_scan;
using tolvek::main::head_scanner;
using tolvek::main::head_verdict;

/// The server's own head limits.
const head_limits real_limits = tolvek::main::settings{}.head;

bool same_scan(const head_scan& a, const head_scan& b) {
  if (a.verdict != b.verdict) return false;
  return a.verdict != head_verdict::complete || (a.start == b.start && a.end == b.end);
}

// How many lines after the request line have begun in `buffered`: an upper
// bound on the field lines the scanner has counted.
std::size_t field_lines_begun(std::string_view buffered) {
  while (buffered.starts_with("\r\n")) buffered.remove_prefix(2);
  std::size_t n = 0;
  for (std::size_t i = 2; i < buffered.size(); ++i) {
    if (buffered[i - 2] == '\r' && buffered[i - 1] == '\n' && buffered[i] != '\r') ++n;
  }
  return n;
}

// What a complete head must look like: empty lines before it, then CRLF lines
// only, no folded line, every field line with a non-empty name free of white
// space before its colon, no more fields than allowed, the empty line at its end.
void check_complete_head(std::string_view buffered, const head_scan& scan, const head_limits& limits) {
  check(scan.start <= scan.end && scan.end <= buffered.size() && scan.end <= limits.max_bytes, "head bounds");
  for (std::size_t i = 0; i < scan.start; i += 2) {
    check(buffered.substr(i, 2) == "\r\n", "only empty lines before the head");
  }
  const std::string_view head = buffered.substr(scan.start, scan.end - scan.start);
  check(head.ends_with("\r\n\r\n"), "head ends with an empty line");
  std::size_t fields = 0;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < head.size()) {
    const auto cr = head.find('\r', line_start);
    check(cr != std::string_view::npos && cr + 1 < head.size() && head[cr + 1] == '\n', "CRLF line endings");
    const auto line = head.substr(line_start, cr - line_start);
    check(line.find('\n') == std::string_view::npos, "no bare LF in the head");
    line_start = cr + 2;
    if (line.empty()) {
      check(line_start == head.size(), "the empty line ends the head");
      break;
    }
    if (first) {
      first = false;
      continue;
    }
    ++fields;
    const auto colon = line.find(':');
    check(colon != std::string_view::npos && colon != 0, "a field line has a name and a colon");
    const auto name = line.substr(0, colon);
    check(name.find_first_of(" \t") == std::string_view::npos, "no white space in a field name");
  }
  check(!first, "a head has a request line");
  check(fields <= limits.max_fields, "no more fields than allowed");
}

// Beast's stock parser reads what our stricter one accepts, and reads it the same way.
void check_stock_parser_agrees(std::string_view head, const tolvek::main::request_parser& ours,
                               const bhttp::fields& fields, std::string_view target) {
  bhttp::request_parser<bhttp::empty_body> stock;
  stock.header_limit(static_cast<std::uint32_t>(real_limits.max_bytes));
  stock.body_limit(boost::none);
  stock.eager(false);
  boost::system::error_code ec;
  stock.put(boost::asio::buffer(head.data(), head.size()), ec);
  check(!ec || ec == bhttp::error::need_more, "stock parser accepts what ours accepts");
  check(stock.is_header_done(), "stock parser reads the whole head");
  const auto& req = stock.get();
  check(req.method() == ours.method(), "same method");
  check(std::string_view(req.target().data(), req.target().size()) == target, "same target");
  check(static_cast<unsigned>(req.version()) == ours.version(), "same version");
  auto a = req.base().begin();
  auto b = fields.begin();
  for (; a != req.base().end() && b != fields.end(); ++a, ++b) {
    check(boost::beast::iequals(a->name_string(), b->name_string()), "same field names in order");
    check(a->value() == b->value(), "same field values in order");
  }
  check(a == req.base().end() && b == fields.end(), "same number of fields");
}

// header() finds the first field of a name in any letter case; header_text()
// reads it only when every byte is a tab or printable ASCII.
void check_header_lookup(const bhttp::fields& fields) {
  const tolvek::http::request req(fields);
  for (const std::string_view name : {"host", "User-Agent", "CONTENT-TYPE", "content-encoding", "x-unknown"}) {
    std::optional<std::string_view> first;
    for (const auto& f : fields) {
      if (boost::beast::iequals(f.name_string(), name)) {
        first = std::string_view(f.value().data(), f.value().size());
        break;
      }
    }
    const auto got = req.header(name);
    check(got.has_value() == first.has_value() && (!got || *got == *first), "header() gives the first field");
    bool text = first.has_value();
    for (const char c : first.value_or("")) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) text = false;
    }
    check(req.header_text(name).has_value() == text, "header_text() reads only text values");
  }
}

// The framing checks hold for an accepted head: one Content-Length at most, and
// never together with Transfer-Encoding.
void check_framing(const bhttp::fields& fields) {
  std::size_t lengths = 0;
  std::size_t codings = 0;
  for (const auto& f : fields) {
    if (f.name() == bhttp::field::content_length) ++lengths;
    if (f.name() == bhttp::field::transfer_encoding) ++codings;
  }
  check(lengths <= 1 && codings <= 1 && !(lengths == 1 && codings == 1), "no conflicting framing in an accepted head");
}

class form_sink final : public tolvek::main::body_sink {
 public:
  explicit form_sink(tolvek::http::form_reader& reader) : reader_(reader) {}

  void on_body(std::string_view piece, boost::system::error_code& ec) override {
    received_ += piece.size();
    if (failure_) return;
    if (auto ok = reader_.feed(piece); !ok) {
      failure_ = ok.error();
      ec = bhttp::error::body_limit;
    }
  }

  [[nodiscard]] std::size_t received() const { return received_; }
  [[nodiscard]] const std::optional<tolvek::http::answer>& failure() const { return failure_; }

 private:
  tolvek::http::form_reader& reader_;
  std::optional<tolvek::http::answer> failure_;
  std::size_t received_ = 0;
};

// The body of POST / through the parser into the form reader, in the pieces the
// connection received after the head.
void check_form_body(tolvek::main::request_parser& parser, const bhttp::fields& fields,
                     const std::vector<std::string_view>& pieces, std::size_t limit) {
  const tolvek::http::request req(fields);
  auto reader = tolvek::http::form_reader::start(req, parser.declared_length(), limit);
  if (!reader) {
    const unsigned status = reader.error().status;
    check(status == 400 || status == 413, "start refuses with 400 or 413");
    if (status == 413) check(parser.declared_length() && *parser.declared_length() > limit, "413 at start only over the limit");
    return;
  }
  if (parser.declared_length()) check(*parser.declared_length() <= limit, "a declared length over the limit is refused");
  if (parser.is_done()) {
    // No body at all.
    auto post = reader->finish();
    if (post) check(post->content.empty() && post->name.empty(), "an empty body gives empty fields");
    return;
  }
  form_sink sink(*reader);
  parser.set_sink(&sink);
  // The parser wants the bytes it left unconsumed presented again with the
  // next ones, as a connection's read buffer does.
  std::string pending;
  boost::system::error_code ec;
  for (const std::string_view piece : pieces) {
    pending.append(piece);
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put_body(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser.is_done()) break;
  }
  parser.set_sink(nullptr);
  const bool identity = !req.header("content-encoding").has_value();
  if (sink.failure()) {
    if (sink.failure()->status == 413 && identity) check(sink.received() > limit, "413 only over the limit");
    return;
  }
  if (!parser.is_done()) return;
  if (identity) check(sink.received() <= limit, "a body over the limit is refused");
  if (parser.declared_length()) check(sink.received() == *parser.declared_length(), "the body has the declared length");
  auto post = reader->finish();
  if (!post) {
    check(post.error().status == 400, "finish refuses with 400");
    return;
  }
  check(is_utf8(post->content) && is_utf8(post->name), "form fields are UTF-8");
  check(post->content.size() + post->name.size() <= 3 * sink.received() || !identity, "fields bounded by the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  std::array<std::size_t, 4> piece_sizes{};
  for (std::size_t i = 0; i < piece_sizes.size(); ++i) piece_sizes[i] = 1 + data[i] % 64;
  // Mostly the server's own limits; sometimes small ones, so that they are reached.
  head_limits limits = real_limits;
  if (data[4] & 1) {
    limits.max_fields = data[4] >> 1;
    limits.max_bytes = 1 + static_cast<std::size_t>(data[5]) * 8;
  }
  const std::size_t form_limit = data[6] == 0xFF ? tolvek::http::form_body_limit : data[6];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 7, size - 7);

  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0, k = 0; pos < bytes.size(); ++k) {
    const std::size_t n = std::min(piece_sizes[k % piece_sizes.size()], bytes.size() - pos);
    pieces.push_back(bytes.substr(pos, n));
    pos += n;
  }

  head_scanner scanner(limits);
  head_scan scan;
  std::size_t buffered_size = 0;
  std::size_t used_pieces = 0;
  while (used_pieces < pieces.size()) {
    buffered_size += pieces[used_pieces++].size();
    const std::string_view buffered = bytes.substr(0, buffered_size);
    scan = scanner.scan(buffered);
    head_scanner fresh(limits);
    check(same_scan(scan, fresh.scan(buffered)), "scanning in pieces gives the verdict of one scan");
    if (scan.verdict != head_verdict::incomplete) break;
  }
  if (scan.verdict == head_verdict::too_large) {
    check(buffered_size >= limits.max_bytes || field_lines_begun(bytes.substr(0, buffered_size)) > limits.max_fields,
          "too large only at a limit");
  }
  if (scan.verdict != head_verdict::complete) return 0;
  const std::string_view buffered = bytes.substr(0, buffered_size);
  check_complete_head(buffered, scan, limits);
  const std::string_view head = buffered.substr(scan.start, scan.end - scan.start);

  tolvek::http::header_fields ours;
  std::string target;
  tolvek::main::request_parser parser(ours, target, nullptr);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A head the scanner calls complete but the parser cannot finish (a request
  // line cut short, say "GET / HTT") is refused by the connection like any
  // other parse error.
  if ((ec && ec != bhttp::error::need_more) || !parser.is_header_done()) return 0;
  // The checks below compare with Beast's stock parser and field store, which
  // hold at most 65533 bytes a name or value: they take the heads that fit.
  bhttp::fields fields;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours.name(i).size() > 65533 || ours.value(i).size() > 65533) return 0;
    fields.insert(ours.name(i), ours.value(i));
  }
  check_stock_parser_agrees(head, parser, fields, target);
  check_framing(fields);
  check_header_lookup(fields);
  check(parser.version() == 10 || parser.version() == 11, "an accepted head is HTTP/1.0 or HTTP/1.1");

  fuzz::check_route(parser.method(), target);
  const auto routed = fuzz::route_detail::app().route(parser.method(), target);
  if (!std::holds_alternative<tolvek::http::route_submit>(routed)) return 0;

  // What followed the head in the buffer, then the pieces not yet read.
  std::vector<std::string_view> body_pieces;
  if (scan.end < buffered_size) body_pieces.push_back(buffered.substr(scan.end));
  for (std::size_t i = used_pieces; i < pieces.size(); ++i) body_pieces.push_back(pieces[i]);
  check_form_body(parser, fields, body_pieces, form_limit);
  return 0;
}
