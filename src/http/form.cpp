#include "http/form.hpp"

#include "http/charset.hpp"
#include "http/coding.hpp"
#include "http/media_type.hpp"
#include "http/url.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <string>

namespace tolvek::http {
namespace {

constexpr std::string_view form_media_type = "application/x-www-form-urlencoded";

answer content_type_error() { return text_answer(400, "Content type error."); }

answer too_large(std::uint64_t size, std::size_t limit) {
  return text_answer(413, "URL encoded payload is larger (" + std::to_string(size) + " bytes) than allowed (limit: " +
                              std::to_string(limit) + " bytes).");
}

answer field_error(std::string_view what, std::string_view field) {
  std::string body = "Parse error: ";
  body.append(what).append(" field `").append(field).append("`.");
  return text_answer(400, std::move(body));
}

// The character set a Content-Type value names, or nullopt when the value must
// be refused: not our media type, not parsable, or an unusable charset label.
std::optional<encoding> form_charset(std::string_view content_type) {
  if (!text::iequals(media_type_prefix(content_type), form_media_type)) return std::nullopt;
  const auto mt = parse_media_type(content_type);
  if (!mt) return std::nullopt;
  const auto label = mt->parameter("charset");
  if (!label) return encoding::utf_8;
  const auto e = encoding_for_label(*label);
  // "replacement" decodes every body to a single U+FFFD, so it is no charset to accept.
  if (!e || *e == encoding::replacement) return std::nullopt;
  return e;
}

// The fields of the form. The content, by far the largest part of most forms,
// is decoded where it lies, so the body's buffer becomes the content's.
std::expected<Post, answer> parse_form(std::string&& body) {
  std::optional<std::string_view> content;
  std::optional<std::string_view> name;
  for (std::string_view rest = body; !rest.empty();) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (piece.empty()) continue;

    const auto eq = piece.find('=');
    const std::string key = form_component(piece.substr(0, eq));
    std::optional<std::string_view>* field = nullptr;
    if (key == "content") field = &content;
    if (key == "name") field = &name;
    // Other pairs are skipped, so their values need no decoding.
    if (field == nullptr) continue;
    if (field->has_value()) return std::unexpected(field_error("duplicate", key));
    *field = eq == std::string_view::npos ? piece.substr(piece.size()) : piece.substr(eq + 1);
  }
  if (!content) return std::unexpected(field_error("missing", "content"));
  if (!name) return std::unexpected(field_error("missing", "name"));
  // The name first: decoding the content in place writes over the body.
  std::string name_text = form_component(*name);
  const auto at = static_cast<std::size_t>(content->data() - body.data());
  form_component_in_place(body, at, content->size());
  return Post{std::move(body), std::move(name_text)};
}

// A body buffer that each thread keeps from one form to the next. A large
// body then lands in memory that is mapped already and is not copied each time
// it doubles; the worker holds this much whether or not a body uses it, so the
// body is still counted by what it would hold growing on its own. A buffer
// larger than any body the limit lets through is let go.
constexpr std::size_t keep_limit = std::size_t{1} << 20;

std::string& spare_body() {
  thread_local std::string kept;
  return kept;
}

std::string take_spare_body() {
  std::string body = std::move(spare_body());
  body.clear();
  return body;
}

}  // namespace

void form_reader::recycle(std::string&& buffer) noexcept {
  std::string& kept = spare_body();
  if (buffer.capacity() <= keep_limit && buffer.capacity() > kept.capacity()) kept.swap(buffer);
}

struct form_reader::state {
  std::size_t limit = 0;
  encoding charset = encoding::utf_8;
  std::unique_ptr<http::decoder> decoder;  ///< null for a body sent as is
  std::string body = take_spare_body();    ///< decoded bytes, never more than limit
  /// The capacity the body counts for: what it would have grown to by
  /// doubling on its own, whatever the buffer it was given.
  std::size_t counted = std::string().capacity();
  std::uint64_t coded = 0;                 ///< bytes fed to the decoder
  std::optional<answer> failure;           ///< once set, every later call gives it again

  std::unexpected<answer> fail(answer a) {
    failure = std::move(a);
    return std::unexpected(*failure);
  }

  /// The capacity the body has once `sum` bytes are in it: doubling, never past
  /// the limit. Growing by doubling rather than to a declared length up front
  /// keeps a body that trickles in from holding memory it has not been sent.
  std::size_t capacity_for(std::size_t sum) const noexcept {
    if (sum <= counted || sum > limit) return counted;
    return std::min(limit, std::max(sum, 2 * counted));
  }

  // The limit is checked before the bytes are kept, so a refused piece costs no memory.
  std::expected<void, answer> add(std::string_view piece) {
    const std::size_t sum = body.size() + piece.size();
    if (sum > limit) return fail(too_large(sum, limit));
    counted = capacity_for(sum);
    if (body.capacity() < counted) {
      body.reserve(counted);
      counted = body.capacity();
    }
    body.append(piece);
    return {};
  }

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state() { recycle(std::move(body)); }
};

form_reader::form_reader(std::unique_ptr<state> s) noexcept : state_(std::move(s)) {}
form_reader::form_reader(form_reader&&) noexcept = default;
form_reader& form_reader::operator=(form_reader&&) noexcept = default;
form_reader::~form_reader() = default;

std::expected<form_reader, answer> form_reader::start(const request& req, std::optional<std::uint64_t> content_length,
                                                      std::size_t limit) {
  // A missing Content-Type, or one that is not text, reads as the empty media type.
  const auto content_type = req.header_text("content-type");
  const auto charset = form_charset(content_type ? *content_type : std::string_view());
  if (!charset) return std::unexpected(content_type_error());

  if (content_length && *content_length > limit) return std::unexpected(too_large(*content_length, limit));

  const auto coding = coding_for_header(req.header("content-encoding").value_or(std::string_view()));
  auto dec = make_decoder(coding);
  if (!dec) return std::unexpected(read_failure(describe(dec.error())));

  auto s = std::make_unique<state>();
  s->limit = limit;
  s->charset = *charset;
  s->decoder = std::move(*dec);
  return form_reader(std::move(s));
}

std::expected<void, answer> form_reader::feed(std::string_view raw) {
  state& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.decoder) return s.add(raw);

  s.coded += raw.size();
  if (s.coded > coded_body_factor * s.limit) return s.fail(too_large(s.coded, s.limit));
  auto decoded = s.decoder->feed(raw, [&s](std::string_view chunk) { return s.add(chunk).has_value(); });
  if (s.failure) return std::unexpected(*s.failure);
  if (!decoded) return s.fail(read_failure(describe(decoded.error())));
  return {};
}

std::size_t form_reader::memory_after(std::size_t raw) const noexcept {
  const state& s = *state_;
  if (s.failure) return s.counted;
  if (s.decoder) return s.limit;
  return s.capacity_for(s.body.size() + raw);
}

std::expected<Post, answer> form_reader::finish() {
  state& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.decoder) {
    if (auto ended = s.decoder->finish(); !ended) return s.fail(read_failure(describe(ended.error())));
  }
  if (s.charset == encoding::utf_8) return parse_form(std::move(s.body));

  auto text = decode_to_utf8(s.charset, s.body);
  if (!text) return s.fail(text_answer(400, "Encoding error."));
  return parse_form(std::move(*text));
}

answer form_reader::read_failure(std::string_view description) {
  std::string body = "Error that occur during reading payload: ";
  body.append(description).append(".");
  return text_answer(400, std::move(body));
}

}  // namespace tolvek::http
