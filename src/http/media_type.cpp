/*
 * Reads a Content-Type value in a single left-to-right pass with a cursor that never moves back,
 * and returns nullopt at the first break in the syntax. Type, subtype and parameter names are
 * lowered when stored, while parameter values keep their letter case. The prefix function checks
 * no syntax, so a caller can compare the media type before parsing the whole value.
 */
#include "http/media_type.hpp"

#include "text/ascii.hpp"

namespace tolvek::http {
namespace {

bool is_tchar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// qdtext and the character after a backslash: tab, space, visible ASCII and obs-text.
bool is_quoted_char(char c) noexcept {
  // Unsigned, so that bytes from 0x80 up pass the range test; as a negative signed char they would
  // fail it.
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || b == ' ' || (b >= 0x21 && b != 0x7F);
}

// A cursor over the value; each take_ function consumes what it returns.
class scanner {
 public:
  explicit scanner(std::string_view s) noexcept : s_(s) {}

  [[nodiscard]] bool at_end() const noexcept { return i_ == s_.size(); }
  // Must not be called at the end, where the index equals the size and there is no character to
  // read.
  [[nodiscard]] char peek() const noexcept { return s_[i_]; }

  bool take(char c) noexcept {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  void skip_ows() noexcept {
    while (!at_end() && text::is_ows(s_[i_])) ++i_;
  }

  // Empty when the next character is no token character; the parser treats that as a syntax error.
  std::string_view take_token() noexcept {
    const std::size_t from = i_;
    while (!at_end() && is_tchar(s_[i_])) ++i_;
    return s_.substr(from, i_ - from);
  }

  // After the opening quote: the unescaped contents, or nullopt when unclosed
  // or holding a control character.
  std::optional<std::string> take_quoted_rest() {
    std::string out;
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        // The escaped character is consumed here, so an escaped quote never reaches the test for
        // the closing one: a\"b" gives a"b. Escaping does not let a control character through.
        if (at_end() || !is_quoted_char(s_[i_])) return std::nullopt;
        out.push_back(s_[i_++]);
        continue;
      }
      if (!is_quoted_char(c)) return std::nullopt;
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string_view> media_type::parameter(std::string_view name) const noexcept {
  for (const auto& p : parameters) {
    if (text::iequals(p.name, name)) return std::string_view(p.value);
  }
  return std::nullopt;
}

std::string_view media_type_prefix(std::string_view value) noexcept {
  // Without a ";" find() gives npos, and substr() then keeps the whole value.
  return text::trim_ows(value.substr(0, value.find(';')));
}

std::optional<media_type> parse_media_type(std::string_view value) {
  scanner in(value);
  in.skip_ows();
  const auto type = in.take_token();
  if (type.empty() || !in.take('/')) return std::nullopt;
  const auto subtype = in.take_token();
  if (subtype.empty()) return std::nullopt;

  media_type mt{text::ascii_lowered(type), text::ascii_lowered(subtype), {}};
  // parameters = *( OWS ";" OWS [ parameter ] ), then the value may end in OWS.
  for (;;) {
    in.skip_ows();
    if (in.at_end()) return mt;
    if (!in.take(';')) return std::nullopt;
    in.skip_ows();
    // The ";" stays unread for the next round to take, so "a/b;;c=d" gives one parameter and
    // "a/b;" gives none.
    if (in.at_end() || in.peek() == ';') continue;
    const auto name = in.take_token();
    // No white space is skipped around "=", so "c =d" fails here and "c= d" fails below on an
    // empty token.
    if (name.empty() || !in.take('=')) return std::nullopt;
    media_type_parameter p{text::ascii_lowered(name), {}};
    if (in.take('"')) {
      auto quoted = in.take_quoted_rest();
      if (!quoted) return std::nullopt;
      p.value = std::move(*quoted);
    } else {
      const auto token = in.take_token();
      if (token.empty()) return std::nullopt;
      p.value = std::string(token);
    }
    mt.parameters.push_back(std::move(p));
  }
}

}  // namespace tolvek::http
