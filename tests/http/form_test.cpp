/*
 * Runs form_reader over whole requests, from the headers to either a parsed Post or the answer
 * that refuses it. extract() drives the reader in its required order (start with headers and
 * declared length, feed for each piece, then finish) and renders the outcome as one string, so
 * that tables can pin the refusing stage as well as the status and text. The tables cover media
 * types, fields, both size limits, content codings, charsets and which check wins when two fail.
 * The last two tests call the reader directly, because they look at memory: the buffer recycled
 * between forms on a thread, and the peak resident size of the process.
 */
#include "http/form.hpp"

#include "http/coded_bodies.hpp"
#include "http/coding.hpp"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::http {
namespace {

using namespace std::literals;
using cc = content_coding;
using header_list = std::vector<std::pair<std::string, std::string>>;

// The number is also spelled out in the text that too_large() builds, and some piece sizes below
// are chosen to fit it, so change them together.
constexpr std::size_t limit = 1024000;
constexpr std::string_view form_type = "application/x-www-form-urlencoded";

// The defaults describe a plain form sent in one piece with its length declared, so a case names
// only what differs. Replacing headers drops the default Content-Type, and the case must then
// supply its own.
struct body_spec {
  header_list headers = {{"Content-Type", std::string(form_type)}};
  std::string body;
  /// Pieces of the body as they reach feed(); 0 means all in one.
  std::size_t piece = 0;
  /// Declare the body's length, as a request with Content-Length does.
  bool declare_length = true;
};

std::string describe(const answer& a) {
  // Checked here so that each refusal rendered by extract() also has its content type verified. It
  // is not fatal, so the text is still returned for comparison.
  EXPECT_EQ(a.content_type, text_plain_utf8);
  return std::to_string(a.status) + " " + a.body;
}

// One line per outcome: "content=[..] name=[..]", or the stage that refused
// ("start", "feed", "finish") with the status and body of the answer.
std::string extract(const body_spec& sent, std::optional<std::uint64_t> content_length) {
  boost::beast::http::fields fields;
  // insert keeps repeated fields where set would replace them; the cases with two Content-Type
  // headers depend on that.
  for (const auto& [name, value] : sent.headers) fields.insert(name, value);
  const request req(fields);
  auto reader = form_reader::start(req, content_length, limit);
  if (!reader) return "start " + describe(reader.error());
  // The + 1 keeps the step above 0 for an empty body, which then makes no feed call and goes
  // straight to finish.
  const std::size_t piece = sent.piece == 0 ? sent.body.size() + 1 : sent.piece;
  for (std::size_t at = 0; at < sent.body.size(); at += piece) {
    // The first refusal ends the run: finish is not called after a failed feed.
    if (auto ok = reader->feed(std::string_view(sent.body).substr(at, piece)); !ok) return "feed " + describe(ok.error());
  }
  auto post = reader->finish();
  if (!post) return "finish " + describe(post.error());
  return "content=[" + post->content + "] name=[" + post->name + "]";
}

// Derives the declared length from the body itself. Tests that need a length that disagrees with
// the body call the other overload.
std::string extract(const body_spec& sent) {
  return extract(sent, sent.declare_length ? std::optional<std::uint64_t>(sent.body.size()) : std::nullopt);
}

header_list form_with(std::string_view content_encoding) {
  return {{"Content-Type", std::string(form_type)}, {"Content-Encoding", std::string(content_encoding)}};
}

// The stage comes first, as in extract(): too_large("feed", 1024001) starts with "feed 413" and
// names 1024001 bytes.
std::string too_large(std::string_view stage, std::uint64_t size) {
  return std::string(stage) + " 413 URL encoded payload is larger (" + std::to_string(size) +
         " bytes) than allowed (limit: 1024000 bytes).";
}

// The closing full stop is added here, so descriptions are passed without one.
std::string reading_failed(std::string_view stage, std::string_view description) {
  return std::string(stage) + " 400 Error that occur during reading payload: " + std::string(description) + ".";
}

// The size a 413 answer names.
std::uint64_t refused_size(std::string_view text) {
  // The number follows the first parenthesis, and from_chars stops at the first character that is
  // not a digit: "larger (1024001 bytes)" gives 1024001. Text with no parenthesis, or no digits
  // after it, gives 0.
  const auto at = text.find('(');
  std::uint64_t size = 0;
  if (at == std::string_view::npos) return 0;
  std::from_chars(text.data() + at + 1, text.data() + text.size(), size);
  return size;
}

// A form whose decoded body is exactly `n` bytes.
std::string form_of_size(std::size_t n) {
  // This prefix is 16 bytes long, so n must be at least 16 or resize would cut into it. The
  // content is then n - 16 letters, which is where the limit - 16 in the expected strings comes
  // from.
  std::string body = "name=me&content=";
  body.resize(n, 'a');
  return body;
}

struct type_case {
  header_list headers;
  std::string_view expected;
};

// The body is the same valid form in each case, so only the headers decide the outcome. A bad
// charset label gives the same answer as a wrong media type.
TEST(FormReader, MediaTypeAndCharset) {
  constexpr std::string_view ok = "content=[x] name=[y]";
  constexpr std::string_view refused = "start 400 Content type error.";
  const auto type = [](std::string value) { return header_list{{"Content-Type", std::move(value)}}; };
  const std::string form(form_type);
  // Parameters other than charset do not matter as long as they parse, but one that does not parse
  // refuses the whole value, even when the media type before it is right.
  const type_case cases[] = {
      {{}, refused},
      {type("text/plain"), refused},
      {type(""), refused},
      {type(form), ok},
      {type("Application/X-WWW-Form-Urlencoded; charset=UTF-8"), ok},
      {type(" \t" + form + " \t"), ok},
      {type(form + ";"), ok},
      {type(form + " ; charset=\"utf-8\""), ok},
      {type(form + "; charset=latin1"), ok},
      {type(form + "; q=1; CHARSET=utf8"), ok},
      {type(form + "x"), refused},
      {type(form + " x"), refused},
      {type("multipart/form-data; boundary=x"), refused},
      // Unparsable as a whole, though the part before ";" is right.
      {type(form + "; charset"), refused},
      {type(form + "; charset = utf-8"), refused},
      {type(form + "; a=\"unclosed"), refused},
      {type(form + "/x; charset=utf-8"), refused},
      // Charset labels: unknown ones and those of the replacement encoding.
      {type(form + "; charset=bogus"), refused},
      {type(form + "; charset=\"\""), refused},
      {type(form + "; charset=replacement"), refused},
      {type(form + "; charset=iso-2022-kr"), refused},
      // A repeated charset: the first counts.
      {type(form + "; charset=utf-8; charset=bogus"), ok},
      {type(form + "; charset=bogus; charset=utf-8"), refused},
      // A value with a byte outside tab and 0x20..0x7E is not text.
      {type(form + "; a=\"\x80\""), refused},
      // The first Content-Type counts.
      {{{"Content-Type", "text/plain"}, {"Content-Type", form}}, refused},
      {{{"content-type", form}, {"Content-Type", "text/plain"}}, ok},
  };
  for (const auto& c : cases) {
    // The case without headers has to be tested for first, because front() on an empty list is
    // undefined.
    SCOPED_TRACE(c.headers.empty() ? std::string("no Content-Type") : c.headers.front().second);
    EXPECT_EQ(extract({.headers = c.headers, .body = "content=x&name=y"}), c.expected);
  }
}

TEST(FormReader, Fields) {
  // Pairs are split before escapes are decoded, so "%26%3D%2B" becomes the value "&=+" and adds no
  // separators. A "%" without two hex digits after it stays as it is: in "%%41" the first one is
  // kept and "%41" becomes "A". Names are decoded as well and compared with case, so "c%6Fntent"
  // matches while "Content" is skipped as unknown. The sv suffix keeps the zero byte, which would
  // end an ordinary C string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name=a&content=b&submit=Send", "content=[b] name=[a]"},
      {"content=a+b%21&name=%C3%A9", "content=[a b!] name=[\xC3\xA9]"},
      {"content=x&name", "content=[x] name=[]"},
      {"content=&name=", "content=[] name=[]"},
      {"&&content=x&&name=y&", "content=[x] name=[y]"},
      {"content=a=b&name==", "content=[a=b] name=[=]"},
      {"content=%26%3D%2B&name=%", "content=[&=+] name=[%]"},
      {"content=%zz%4&name=%%41", "content=[%zz%4] name=[%A]"},
      {"c%6Fntent=x&n%61me=y", "content=[x] name=[y]"},
      {"content+=x&name=y&content%20=z", "finish 400 Parse error: missing field `content`."},
      {"content=\xFF&name=%C3", "content=[\xEF\xBF\xBD] name=[\xEF\xBF\xBD]"},
      {"content=line1%0D%0Aline2&name=%00", "content=[line1\r\nline2] name=[\0]"sv},
      {"Content=x&NAME=y&content=z&name=w", "content=[z] name=[w]"},
      // Duplicates fail at once, whatever comes after; then content is missed first.
      {"content=x&content=y&name=z", "finish 400 Parse error: duplicate field `content`."},
      {"name=z&name=y", "finish 400 Parse error: duplicate field `name`."},
      {"content=x&name=y&content", "finish 400 Parse error: duplicate field `content`."},
      {"content=x&co%6Etent=y&name=z", "finish 400 Parse error: duplicate field `content`."},
      {"", "finish 400 Parse error: missing field `content`."},
      {"&", "finish 400 Parse error: missing field `content`."},
      {"name=z", "finish 400 Parse error: missing field `content`."},
      {"content=x", "finish 400 Parse error: missing field `name`."},
      {"content=x&Name=y", "finish 400 Parse error: missing field `name`."},
  };
  for (const auto& [body, expected] : cases) {
    // Byte by byte, each escape and each name is split between feed calls, and the result must not
    // change.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(body) + (piece == 0 ? " whole" : " byte by byte"));
      EXPECT_EQ(extract({.body = std::string(body), .piece = piece}), expected);
      // With no declared length the reader learns the size only from the pieces; the outcome has
      // to be the same.
      EXPECT_EQ(extract({.body = std::string(body), .piece = piece, .declare_length = false}), expected);
    }
  }
}

TEST(FormReader, DeclaredLength) {
  // Exactly the limit is still accepted; one byte more is not.
  const body_spec exact{.body = form_of_size(limit)};
  const std::string accepted = "content=[" + std::string(limit - 16, 'a') + "] name=[me]";
  EXPECT_EQ(extract(exact), accepted);

  // Refused from the declaration alone: no body byte is needed.
  const body_spec none{.body = ""};
  EXPECT_EQ(extract(none, limit + 1), too_large("start", limit + 1));
  // The largest 64-bit value: adding anything to it would wrap round to a small number, so the
  // size must survive the comparison and be named in full.
  EXPECT_EQ(extract(none, 18446744073709551615ULL), too_large("start", 18446744073709551615ULL));
}

TEST(FormReader, ChunkedLength) {
  // Refused once the bytes so far and the next piece pass the limit; the size
  // named is that sum.
  const std::string accepted = "content=[" + std::string(limit - 16, 'a') + "] name=[me]";
  // With 5000-byte pieces, 204 of them make 1,020,000 and the next brings the sum to 1,025,000,
  // the size named, although the body has 1,027,000 bytes. With 4096-byte pieces, 250 fill the
  // limit exactly, so the extra byte arrives alone as the 251st piece.
  const std::pair<body_spec, std::string> cases[] = {
      {{.body = form_of_size(limit), .piece = 4096, .declare_length = false}, accepted},
      {{.body = form_of_size(limit + 1), .piece = 4096, .declare_length = false}, too_large("feed", limit + 1)},
      {{.body = form_of_size(limit + 3000), .piece = 5000, .declare_length = false}, too_large("feed", 1025000)},
      {{.body = form_of_size(limit + 1), .piece = 0, .declare_length = false}, too_large("feed", limit + 1)},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(std::to_string(sent.body.size()) + " bytes in pieces of " + std::to_string(sent.piece));
    EXPECT_EQ(extract(sent), expected);
  }
}

TEST(FormReader, ContentCodings) {
  const std::string form = "content=hello+world&name=me";
  constexpr std::string_view ok = "content=[hello world] name=[me]";
  const std::pair<std::string_view, cc> cases[] = {
      {"gzip", cc::gzip}, {" GZip\t", cc::gzip}, {"deflate", cc::deflate}, {"Deflate", cc::deflate},
      {"br", cc::br},     {" BR ", cc::br},      {"zstd", cc::zstd},       {"ZSTD", cc::zstd},
      // Left as sent.
      {"identity", cc::identity}, {"x-unknown", cc::identity}, {"gzip, br", cc::identity}, {"", cc::identity},
  };
  for (const auto& [header, coding] : cases) {
    // Pieces of 3 bytes split the headers and trailers of the coded data between feed calls.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string("Content-Encoding [") + std::string(header) + "] in pieces of " + std::to_string(piece));
      EXPECT_EQ(extract({.headers = form_with(header), .body = test::encode(coding, form), .piece = piece}), ok);
    }
  }
  // An unknown coding is no coding: the gzip bytes are taken as the form itself.
  EXPECT_EQ(extract({.headers = form_with("x-gzip"), .body = test::encode(cc::gzip, form)}),
            "finish 400 Parse error: missing field `content`.");
}

TEST(FormReader, LimitAppliesToDecodedBytes) {
  const std::pair<std::string_view, cc> codings[] = {{"gzip", cc::gzip}, {"deflate", cc::deflate}, {"br", cc::br}, {"zstd", cc::zstd}};
  const std::string accepted = "content=[" + std::string(limit - 16, 'a') + "] name=[me]";
  for (const auto& [header, coding] : codings) {
    SCOPED_TRACE(header);
    // The declared length is that of the coded bytes, far below the limit, so start lets the body
    // through and only the decoded count can refuse it.
    EXPECT_EQ(extract({.headers = form_with(header), .body = test::encode(coding, form_of_size(limit)), .piece = 1000}),
              accepted);

    const std::string over = test::encode(coding, form_of_size(limit + 1));
    // Makes sure that the coded size cannot be what triggers the refusal.
    ASSERT_LT(over.size(), limit / 100);
    const std::string refused = extract({.headers = form_with(header), .body = over, .piece = 1000});
    // rfind with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(refused.rfind("feed 413 ", 0), 0U) << refused;
    const std::uint64_t size = refused_size(refused);
    EXPECT_GT(size, limit);
    // Decoded bytes arrive in chunks of at most decode_chunk_size, so the count can pass the limit
    // by no more than one chunk. The exact size depends on where the chunks end, which is why it
    // is read back from the answer.
    EXPECT_LE(size, limit + decode_chunk_size);
    EXPECT_EQ(refused, too_large("feed", size));
  }
}

/// A zstd skippable frame of `total` bytes, its 8-byte header included.
std::string zstd_skippable(std::size_t total) {
  // total must be at least 8, or the subtraction wraps to a huge length.
  const auto n = static_cast<std::uint32_t>(total - 8);
  std::string frame = "\x50\x2a\x4d\x18";
  // The length goes out as four bytes, lowest first: a total of 264 leaves n = 256, written as 00
  // 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame.append(n, 's');
}

// Coded bytes that decode to (almost) nothing are refused once they pass twice
// the limit; the size named is the coded bytes so far.
TEST(FormReader, CodedBytesAreCappedAtTwiceTheLimit) {
  const std::string form = "content=x&name=me";
  const std::string zstd_form = test::encode(cc::zstd, form);
  // The first member holds a complete form, so without the cap this body would be accepted.
  std::string empty_gzip_members = test::gzip(form);
  const std::string empty_member = test::gzip("");
  while (empty_gzip_members.size() <= 2 * limit + 4096) empty_gzip_members += empty_member;
  // Twice the limit is 2,048,000 bytes, exactly 500 pieces of 4096. A body of that size passes,
  // one byte more arrives alone and is refused as 2 * limit + 1, and the gzip body is refused at
  // its 501st piece, a full one, which is why it must be longer than 2 * limit + 4096.
  const struct {
    const char* what;
    std::string_view coding;
    std::string body;
    std::string expected;
  } cases[] = {
      {"zstd up to the cap", "zstd", zstd_form + zstd_skippable(2 * limit - zstd_form.size()), "content=[x] name=[me]"},
      {"zstd one byte past the cap", "zstd", zstd_form + zstd_skippable(2 * limit + 1 - zstd_form.size()),
       too_large("feed", 2 * limit + 1)},
      {"empty gzip members", "gzip", empty_gzip_members, too_large("feed", 2 * limit + 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The length stays undeclared, because start would refuse a declared length this far above the
    // limit before any coded byte was counted.
    EXPECT_EQ(extract({.headers = form_with(c.coding), .body = c.body, .piece = 4096, .declare_length = false}),
              c.expected);
  }
}

TEST(FormReader, UndecodableBodies) {
  const std::string form = "content=x&name=y";
  std::string flipped = test::encode(cc::gzip, form);
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // is the third of the CRC. The form itself still decodes, and only the check fails.
  flipped[flipped.size() - 6] = static_cast<char>(flipped[flipped.size() - 6] ^ 0x20);  // inside the CRC
  const std::string zstd = test::encode(cc::zstd, form);
  // Corrupt data is refused by feed as soon as it is seen, but missing data only by finish. An
  // empty body under a content coding is therefore truncated data and not an empty form.
  const std::pair<body_spec, std::string> cases[] = {
      {{.headers = form_with("gzip"), .body = form}, reading_failed("feed", "corrupt gzip data")},
      {{.headers = form_with("gzip"), .body = flipped}, reading_failed("feed", "corrupt gzip data")},
      {{.headers = form_with("deflate"), .body = test::encode(cc::gzip, form)}, reading_failed("feed", "corrupt deflate data")},
      {{.headers = form_with("zstd"), .body = zstd.substr(0, zstd.size() - 2)}, reading_failed("finish", "truncated zstd data")},
      {{.headers = form_with("zstd"), .body = ""}, reading_failed("finish", "truncated zstd data")},
      {{.headers = form_with("br"), .body = test::encode(cc::br, form) + "&x=1"},
       reading_failed("feed", "unexpected bytes after the end of the brotli data")},
      {{.headers = form_with("zstd"), .body = test::zstd_with_window(form, 24)},
       reading_failed("feed", "zstd data needs a window larger than 8 MiB")},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(sent.headers.back().second + ": " + expected);
    EXPECT_EQ(extract(sent), expected);
  }
  // Covers a connection that fails outside the reader: the answer has the same wording as a
  // decoding failure, but no stage in front of it.
  EXPECT_EQ(describe(form_reader::read_failure("connection closed before the body ended")),
            "400 Error that occur during reading payload: connection closed before the body ended.");
}

// The form in UTF-16LE, one zero byte after each ASCII character.
std::string utf16le(std::string_view ascii) {
  std::string out;
  // The initializer list adds both characters, where a C string would stop at the zero. This is
  // UTF-16 only for ASCII input.
  for (const char c : ascii) out.append({c, '\0'});
  return out;
}

// An empty content_encoding means that no such header is sent.
struct charset_case {
  std::string charset;
  std::string content_encoding;
  std::string body;
  std::string_view expected;
};

// The charset is converted before escapes are decoded, and escapes are always UTF-8.
TEST(FormReader, Charsets) {
  // In the first case the raw byte E9 is converted from Latin-1 to C3 A9, while "%E9" turns into a
  // lone E9 only after the conversion, which is not valid UTF-8 and becomes U+FFFD. Invalid raw
  // bytes in a utf-8 form are replaced in the same way, but in the other charsets they refuse the
  // whole form: half a UTF-16 unit, a Shift_JIS lead byte followed by "&", or a byte that
  // ISO-8859-3 leaves unassigned.
  const charset_case cases[] = {
      {"iso-8859-1", "", "content=%E9&name=\xE9", "content=[\xEF\xBF\xBD] name=[\xC3\xA9]"},
      {"ISO-8859-1", "gzip", test::encode(cc::gzip, "content=%C3%A9&name=\xE9"), "content=[\xC3\xA9] name=[\xC3\xA9]"},
      {"windows-1252", "", "content=\x80&name=%80", "content=[\xE2\x82\xAC] name=[\xEF\xBF\xBD]"},
      {"utf-16le", "", utf16le("content=a+b&name=%C3%A9"), "content=[a b] name=[\xC3\xA9]"},
      {"utf-8", "", "content=\xE9&name=y", "content=[\xEF\xBF\xBD] name=[y]"},
      // No byte order mark is taken away, so the first name is not "content".
      {"utf-8", "", "\xEF\xBB\xBF" "content=x&name=y", "finish 400 Parse error: missing field `content`."},
      {"utf-16le", "", "\xFF\xFE" + utf16le("content=x&name=y"), "finish 400 Parse error: missing field `content`."},
      // Bytes that the charset does not allow.
      {"utf-16le", "", utf16le("content=x&name=y") + "x", "finish 400 Encoding error."},
      {"shift_jis", "", "content=\x81&name=y", "finish 400 Encoding error."},
      {"iso-8859-3", "", "content=\xA5&name=y", "finish 400 Encoding error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset + " " + c.content_encoding + ": " + std::string(c.expected));
    header_list headers = {{"Content-Type", std::string(form_type) + "; charset=" + c.charset}};
    if (!c.content_encoding.empty()) headers.emplace_back("Content-Encoding", c.content_encoding);
    // An odd piece size splits two-byte UTF-16 units between feed calls.
    EXPECT_EQ(extract({.headers = headers, .body = c.body, .piece = 5}), c.expected);
  }
}

// Each request fails two checks at once; the one that comes first answers:
// media type, charset, declared length, content coding and reading, charset
// conversion, fields.
TEST(FormReader, TheFirstFailingCheckAnswers) {
  const std::string form(form_type);
  const std::string over_limit = form_of_size(limit + 1);
  const std::string zstd = test::encode(cc::zstd, "content=\x81&name=y");
  // Fails twice over: the frame lacks its end, and the text inside is invalid in Shift_JIS.
  const std::string truncated_zstd = zstd.substr(0, zstd.size() - 2);
  // The declared length is given apart from the body, so a case can claim limit + 1 while sending
  // little or nothing. Where the size counts real bytes, it includes the text in front of
  // over_limit: "content=", the byte 81 and "&" are 10 bytes, and with limit + 1 that gives limit
  // + 11; the two content fields are 20 bytes and give limit + 21. Duplicates lose to the limit
  // and to the charset because fields are judged in finish, after the conversion.
  const struct {
    const char* what;
    header_list headers;
    std::string body;
    std::optional<std::uint64_t> declared;
    std::string expected;
  } cases[] = {
      {"wrong media type, declared length over the limit", {{"Content-Type", "text/plain"}}, "", limit + 1,
       "start 400 Content type error."},
      {"no media type, declared length over the limit", {}, "", limit + 1, "start 400 Content type error."},
      {"unknown charset, declared length over the limit", {{"Content-Type", form + "; charset=bogus"}}, "",
       limit + 1, "start 400 Content type error."},
      {"unparsable Content-Type, declared length over the limit", {{"Content-Type", form + "; charset"}}, "",
       limit + 1, "start 400 Content type error."},
      {"unknown charset, corrupt gzip",
       {{"Content-Type", form + "; charset=bogus"}, {"Content-Encoding", "gzip"}}, "content=x&name=y", 16,
       "start 400 Content type error."},
      {"wrong media type, corrupt gzip", {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
       "content=x&name=y", 16, "start 400 Content type error."},
      {"declared length over the limit, corrupt gzip", form_with("gzip"), "content=x&name=y", limit + 1,
       too_large("start", limit + 1)},
      {"bytes over the limit, invalid in the charset",
       {{"Content-Type", form + "; charset=shift_jis"}}, "content=\x81&" + over_limit, std::nullopt,
       too_large("feed", limit + 11)},
      {"truncated zstd, invalid in the charset",
       {{"Content-Type", form + "; charset=shift_jis"}, {"Content-Encoding", "zstd"}}, truncated_zstd,
       truncated_zstd.size(), reading_failed("finish", "truncated zstd data")},
      {"invalid in the charset, a duplicate field", {{"Content-Type", form + "; charset=shift_jis"}},
       "content=x&content=\x81", 19, "finish 400 Encoding error."},
      {"bytes over the limit, a duplicate field", {{"Content-Type", form}}, "content=x&content=y&" + over_limit,
       std::nullopt, too_large("feed", limit + 21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract({.headers = c.headers, .body = c.body}, c.declared), c.expected);
  }
}

// A Post's content handed back is the buffer of the next body read on the
// thread: that body must see none of the old bytes, and still counts for the
// memory it would hold growing on its own, not for the buffer it was given.
TEST(FormReader, ARecycledBufferHoldsNothingOfTheLastForm) {
  boost::beast::http::fields fields;
  fields.set("Content-Type", form_type);
  const request req(fields);
  // Reads one form from start to finish and returns the memory counted for it along with the
  // result.
  const auto read_form = [&](std::string_view body) {
    auto reader = form_reader::start(req, body.size(), limit);
    EXPECT_TRUE(reader);
    if (!reader) return std::pair<std::size_t, std::expected<Post, answer>>{0, std::unexpected(answer{})};
    EXPECT_TRUE(reader->feed(body));
    // Asked between feed and finish, when the body has been read but not yet turned into a Post.
    const std::size_t counted = reader->memory_after(0);
    return std::pair{counted, reader->finish()};
  };

  const std::string big = "name=first&content=" + std::string(600'000, 'x');
  auto [big_counted, first] = read_form(big);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->content.size(), 600'000U);
  // The baseline for a small form, which has to be taken before the large buffer is recycled.
  const std::size_t fresh_counted = read_form("name=n&content=c").first;
  // Hands over the 600,000-byte buffer; first->content must not be read after this. The next form
  // is read on the same thread, as reuse requires.
  form_reader::recycle(std::move(first->content));

  auto [counted, second] = read_form("name=n&content=c");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content, "c");
  EXPECT_EQ(second->name, "n");
  // The small form is charged as if it had grown its own buffer, not for the large one it was
  // given.
  EXPECT_EQ(counted, fresh_counted);
  // Shows that the count does follow the body size, so the equality above means something.
  EXPECT_GE(big_counted, big.size());
  // Recycled again, so that the third form also follows a handed-back buffer.
  form_reader::recycle(std::move(second->content));

  // A form that ends early in the old bytes' place: "content=" with nothing after.
  auto third = read_form("content=&name=").second;
  ASSERT_TRUE(third);
  EXPECT_EQ(third->content, "");
  EXPECT_EQ(third->name, "");
}

long peak_rss_kib() {
  // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is
  // freed, so a difference shows only growth beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// About 100 KB of gzip that expands to 100 MB is refused after the limit's
// worth of decoding, without the memory of the expansion.
TEST(FormReader, CompressionBombStaysSmall) {
  const std::string bomb = test::gzip_zeros(100'000'000);
  ASSERT_LT(bomb.size(), 200'000U);
  boost::beast::http::fields fields;
  fields.set("Content-Type", form_type);
  fields.set("Content-Encoding", "gzip");
  const request req(fields);

  // Taken after the bomb is built, so that building it does not count as growth.
  const long before = peak_rss_kib();
  auto reader = form_reader::start(req, bomb.size(), limit);
  ASSERT_TRUE(reader);
  std::optional<answer> refusal;
  std::size_t fed = 0;
  // The step also runs after the refusing piece, so fed includes that piece and may end beyond the
  // size of the bomb.
  for (; fed < bomb.size() && !refusal; fed += 4096) {
    if (auto ok = reader->feed(std::string_view(bomb).substr(fed, 4096)); !ok) refusal = ok.error();
  }
  const long growth_kib = peak_rss_kib() - before;

  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413U);
  EXPECT_LE(refused_size(refusal->body), limit + decode_chunk_size);
  // The limit is about 1% of the 100,000,000 decoded bytes, so the refusal should come after
  // roughly that share of the coded ones; a tenth leaves room for whole pieces of 4096.
  EXPECT_LT(fed, bomb.size() / 10) << "the refusal came late";
  RecordProperty("peak_rss_growth_kib", std::to_string(growth_kib));
  // 40 MiB is far less than the expansion would need, yet leaves room for the decoder and the form
  // itself.
  EXPECT_LT(growth_kib, 40 * 1024) << "peak RSS grew by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace tolvek::http
