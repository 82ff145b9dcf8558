// Form extraction with every content coding and character set. The first bytes
// of the input pick the Content-Type value (media type and charset label), the
// Content-Encoding value, whether the harness compresses the body itself or
// passes the input as already coded data, whether the length is declared, the
// limit and the sizes of the pieces the body arrives in; the rest is the body.
//
// Properties: the outcome does not depend on how the body is cut into pieces;
// 413 comes exactly when the declared length or the decoded size is over the
// limit, and names a size over it; fields are UTF-8 and bounded by the body;
// for a UTF-8 body whose decoded size is known, the fields (or the field error)
// are those of a reference form parser written here.
#include "fuzz_check.hpp"

#include "http/form.hpp"

#include <boost/beast/http/fields.hpp>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace {

using fuzz::check;
using tolvek::http::answer;
using tolvek::http::Post;

constexpr std::array<std::string_view, 8> media_types = {
    "application/x-www-form-urlencoded",
    "Application/X-WWW-Form-Urlencoded",
    " application/x-www-form-urlencoded ",
    "text/plain",
    "application/x-www-form-urlencoded;",
    "application/x-www-form-urlencoded ; a=b",
    "multipart/form-data",
    "",
};

// Labels of the Encoding Standard (some padded or in odd case), labels of
// "replacement", and texts that are no label.
constexpr std::array<std::string_view, 24> charsets = {
    "utf-8",      "UTF-8",       "\"utf8\"",  "iso-8859-1", "latin1",   "windows-1252", "koi8-r",  "gbk",
    "gb18030",    "big5",        "euc-jp",    "iso-2022-jp", "shift_jis", "euc-kr",      "utf-16le", "utf-16be",
    "x-user-defined", "iso-2022-kr", "csiso2022kr", "replacement", "utf-7", "\"\"", "windows-1255", "x-mac-cyrillic",
};

enum class coding { none, gzip, deflate, br, zstd, identity, list, odd_case };
constexpr std::array<std::string_view, 8> coding_headers = {"", "gzip", "deflate", "br", "zstd", "identity",
                                                            "gzip, br", " ZSTD\t"};

std::optional<std::string> zlib_compress(std::string_view plain, bool gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

std::optional<std::string> brotli_compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<std::string> zstd_compress(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

std::optional<std::string> encode(coding c, std::string_view plain) {
  switch (c) {
    // A list of codings names no decoder; its body is still sent gzip-coded.
    case coding::gzip: case coding::list: return zlib_compress(plain, true);
    case coding::deflate: return zlib_compress(plain, false);
    case coding::br: return brotli_compress(plain);
    case coding::zstd: case coding::odd_case: return zstd_compress(plain);
    default: return std::string(plain);
  }
}

/// Whether a coded body of these bytes passes the cap of twice the limit.
bool raw_size_over(std::string_view raw, std::size_t limit) { return raw.size() > 2 * limit; }

// Whether the Content-Encoding value selects a decoder.
bool decoded_by(coding c) { return c == coding::gzip || c == coding::deflate || c == coding::br || c == coding::zstd || c == coding::odd_case; }

struct outcome {
  std::optional<answer> failure;
  Post post;
  bool at_start = false;
};

outcome extract(const boost::beast::http::fields& fields, std::optional<std::uint64_t> declared, std::size_t limit,
                const std::vector<std::string_view>& pieces) {
  const tolvek::http::request req(fields);
  auto reader = tolvek::http::form_reader::start(req, declared, limit);
  if (!reader) return {reader.error(), {}, true};
  for (const auto piece : pieces) {
    if (auto ok = reader->feed(piece); !ok) return {ok.error(), {}, false};
  }
  auto post = reader->finish();
  if (!post) return {post.error(), {}, false};
  return {std::nullopt, std::move(*post), false};
}

// The form of application/x-www-form-urlencoded, read as the extraction must.
std::expected<Post, std::string> reference_form(std::string_view body) {
  std::optional<std::string> content;
  std::optional<std::string> name;
  const auto component = [](std::string_view s) {
    std::string spaced(s);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return fuzz::repair_utf8(fuzz::percent_decode(spaced, false));
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const auto piece = body.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string key = component(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : component(piece.substr(eq + 1));
    for (auto [field, field_name] : {std::pair{&content, "content"}, std::pair{&name, "name"}}) {
      if (key != field_name) continue;
      if (field->has_value()) return std::unexpected(std::string("Parse error: duplicate field `") + field_name + "`.");
      *field = value;
    }
  }
  if (!content) return std::unexpected(std::string("Parse error: missing field `content`."));
  if (!name) return std::unexpected(std::string("Parse error: missing field `name`."));
  return Post{std::move(*content), std::move(*name)};
}

std::optional<std::uint64_t> size_in_413(const answer& a) {
  constexpr std::string_view head = "URL encoded payload is larger (";
  const std::string_view body = a.body;
  if (!body.starts_with(head)) return std::nullopt;
  const auto end = body.find(' ', head.size());
  if (end == std::string_view::npos) return std::nullopt;
  return fuzz::decimal_u64(body.substr(head.size(), end - head.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::string_view media_type = media_types[data[0] % media_types.size()];
  const bool with_charset = data[1] & 0x80;
  const std::string_view charset = charsets[(data[1] & 0x7F) % charsets.size()];
  const auto code = static_cast<coding>(data[2] % coding_headers.size());
  const bool harness_codes = (data[2] & 0x80) == 0;
  const bool declare = data[3] & 1;
  // The limit is the reader's parameter; small ones are reached by inputs of a
  // few kilobytes, where the real one would take a megabyte for every run.
  const std::size_t limit = static_cast<std::size_t>(data[4]) * 4 + (data[5] & 3);
  const std::array<std::size_t, 3> piece_sizes = {1u + data[5] % 97, 1u + data[6], 1u + data[7] % 7};
  const std::string_view input(reinterpret_cast<const char*>(data) + 8, size - 8);

  // Repeating the body lets a short input pass the limit through a coding: to
  // within 64 bytes either side of it.
  std::string plain(input);
  if ((data[3] & 0x80) && harness_codes && decoded_by(code) && !input.empty()) {
    const std::size_t target = limit + (data[3] >> 1 & 0x3F) * 2 - std::min<std::size_t>(limit, 64);
    while (plain.size() < target) plain.append(plain, 0, std::min(plain.size(), target - plain.size()));
  }
  std::string raw = plain;
  if (harness_codes) {
    auto coded = encode(code, plain);
    if (!coded) return 0;
    raw = std::move(*coded);
  }
  // The body as the extraction must see it after decoding, when the harness knows it:
  // a value that names no decoder leaves the coded bytes as they are.
  std::optional<std::string_view> decoded;
  if (!decoded_by(code)) {
    decoded = raw;
  } else if (harness_codes) {
    decoded = plain;
  }
  const std::optional<std::size_t> decoded_size = decoded ? std::optional<std::size_t>(decoded->size()) : std::nullopt;
  const bool utf8_form = !with_charset || fuzz::iequals_ascii(charset, "utf-8") || charset == "\"utf8\"";
  // A coded body is also refused once its coded bytes pass twice the limit,
  // whatever it decodes to; with the real limit no honest coding of a form
  // within it comes near that, with the harness's small limits many do.
  const bool raw_over = decoded_by(code) && raw_size_over(raw, limit);

  boost::beast::http::fields fields;
  if (!media_type.empty()) {
    std::string value(media_type);
    if (with_charset) value.append("; charset=").append(charset);
    fields.insert("Content-Type", value);
  }
  if (!coding_headers[static_cast<std::size_t>(code)].empty()) {
    fields.insert("Content-Encoding", coding_headers[static_cast<std::size_t>(code)]);
  }
  const std::optional<std::uint64_t> declared = declare ? std::optional<std::uint64_t>(raw.size()) : std::nullopt;

  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0, k = 0; pos < raw.size(); ++k) {
    const std::size_t n = std::min(piece_sizes[k % piece_sizes.size()], raw.size() - pos);
    pieces.push_back(std::string_view(raw).substr(pos, n));
    pos += n;
  }
  outcome cut = extract(fields, declared, limit, pieces);
  outcome whole = extract(fields, declared, limit, {std::string_view(raw)});

  // Success does not depend on the cuts, nor do the other answers when the
  // decoded size is known; a 413 may name a different partial sum.
  check(cut.failure.has_value() == whole.failure.has_value(), "success independent of the pieces");
  if (!cut.failure) check(cut.post == whole.post, "same fields however the body is cut");
  if (cut.failure && whole.failure && decoded_size) {
    check(cut.failure->status == whole.failure->status, "same status however the body is cut");
    if (cut.failure->status != 413) check(cut.failure->body == whole.failure->body, "same answer however the body is cut");
  }

  for (const outcome* o : {&cut, &whole}) {
    if (!o->failure) {
      check(fuzz::is_utf8(o->post.content) && fuzz::is_utf8(o->post.name), "fields are UTF-8");
      if (decoded_size) {
        check(*decoded_size <= limit, "a body over the limit is never accepted");
        check(o->post.content.size() + o->post.name.size() <= 3 * *decoded_size, "fields bounded by the decoded body");
      }
      continue;
    }
    const answer& a = *o->failure;
    check(a.status == 400 || a.status == 413, "failures are 400 or 413");
    check(a.content_type == "text/plain; charset=utf-8", "failures are plain text");
    if (a.status == 413) {
      const auto named = size_in_413(a);
      check(named && *named > limit, "413 names a size over the limit");
      check(a.body.ends_with(" bytes) than allowed (limit: " + std::to_string(limit) + " bytes)."), "413 names the limit");
      if (o->at_start) check(declared && *named == *declared, "413 at start names the declared length");
      if (!o->at_start && decoded_size && !raw_over) check(*named <= *decoded_size, "413 names a size collected");
    }
    if (a.status == 400 && a.body == "Encoding error.") {
      check(!utf8_form, "only a non-UTF-8 charset has encoding errors");
    }
  }

  // Whether the limit is passed is known exactly once the media type passed.
  if (decoded_size && !(whole.at_start && whole.failure->status == 400)) {
    const bool over = (declared && *declared > limit) || *decoded_size > limit || raw_over;
    check((whole.failure && whole.failure->status == 413) == over, "413 exactly when over the limit");
  }

  if (utf8_form && decoded_size && *decoded_size <= limit && !(declared && *declared > limit) && !raw_over &&
      !whole.at_start) {
    const auto expected = reference_form(*decoded);
    if (expected) {
      check(!whole.failure, "a valid form is accepted");
      check(whole.post == *expected, "fields match the reference parser");
    } else {
      check(whole.failure && whole.failure->status == 400 && whole.failure->body == expected.error(),
            "field errors match the reference parser");
    }
  }
  // Handed back as the server does once a submission is answered: the bodies
  // of the next input land in these buffers.
  tolvek::http::form_reader::recycle(std::move(cut.post.content));
  tolvek::http::form_reader::recycle(std::move(whole.post.content));
  return 0;
}
