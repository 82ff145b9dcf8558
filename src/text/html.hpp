// HTML-escaping of texts from a request or the store that go into a page: each
// of & < > " ' becomes its character reference, every other byte stays.
//
//   text::html_escaped("a<b & 'c'")         == "a&lt;b &amp; &#39;c&#39;"
//   text::append_html_escaped(page, host);  // page += escaped host
//   if (text::has_html_special(date)) end = text::write_html_escaped(end, date);
#pragma once

#include "text/scan.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek::text {

/// The one escaping table: the reference that replaces `c`, or the empty text
/// when `c` stays as it is.
[[nodiscard]] constexpr std::string_view html_reference(char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
  }
}

/// The most bytes that one input byte becomes.
inline constexpr std::size_t longest_html_reference = 6;

[[nodiscard]] constexpr bool is_html_special(char c) noexcept { return !html_reference(c).empty(); }

#if defined(__SSE2__)
/// 0xFF in each of the sixteen bytes of `v` that is escaped, 0 in the others:
/// '&' and '\'' differ only in their lowest bit, '<' and '>' only in the next,
/// so three comparisons cover the five.
[[nodiscard]] inline __m128i html_special_bytes(__m128i v) noexcept {
  const __m128i amp_or_apostrophe = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\''));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
  return _mm_or_si128(_mm_or_si128(amp_or_apostrophe, angle), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
}
#endif

/// The offset of the first byte of `s` that is escaped, or s.size() when none
/// is. Inline: the latest-posts table asks it of every date.
[[nodiscard]] inline std::size_t find_html_special(std::string_view s) noexcept {
  const char* const begin = s.data();
  const char* const at = find_first(
      begin, begin + s.size(),
      [](auto v) {
#if defined(__SSE2__)
        return html_special_bytes(v);
#else
        return v;
#endif
      },
      [](char c) { return is_html_special(c); });
  return static_cast<std::size_t>(at - begin);
}

[[nodiscard]] inline bool has_html_special(std::string_view s) noexcept { return find_html_special(s) != s.size(); }

/// Appends `text`, escaped, to `out`.
void append_html_escaped(std::string& out, std::string_view text);

/// `text`, escaped.
[[nodiscard]] std::string html_escaped(std::string_view text);

/// How many bytes longer `text` is escaped than as it is.
[[nodiscard]] std::size_t html_escape_growth(std::string_view text) noexcept;

/// Writes `text`, escaped, at `to`, which has room for
/// longest_html_reference * text.size() bytes; returns the end of what it wrote.
char* write_html_escaped(char* to, std::string_view text) noexcept;

}  // namespace tolvek::text
