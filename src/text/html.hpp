// HTML-escaping of texts from a request or the store that go into a page: each
// of & < > " ' becomes its character reference, every other byte stays.
//
//   text::html_escaped("a<b & 'c'")         == "a&lt;b &amp; &#39;c&#39;"
//   text::append_html_escaped(page, host);  // page += escaped host
//   if (text::has_html_special(date)) end = text::write_html_escaped(end, date);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// The offset of the first byte of `s` that is escaped, or s.size() when none
/// is. Inline: the latest-posts table asks it of every date.
[[nodiscard]] inline std::size_t find_html_special(std::string_view s) noexcept {
#if defined(__SSE2__)
  if (s.size() >= 16) {
    const auto hits = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    std::size_t i = 0;
    for (; i + 16 <= s.size(); i += 16) {
      if (const unsigned m = hits(i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    if (i == s.size()) return i;
    // The last, overlapping block covers the tail; its bytes before `i` are checked already.
    const std::size_t last = s.size() - 16;
    if (const unsigned m = hits(last) >> (i - last)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    return s.size();
  }
#endif
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_html_special(s[i])) return i;
  }
  return s.size();
}

[[nodiscard]] inline bool has_html_special(std::string_view s) noexcept { return find_html_special(s) != s.size(); }

/// Appends `text`, escaped, to `out`.
void append_html_escaped(std::string& out, std::string_view text);

/// `text`, escaped.
[[nodiscard]] std::string html_escaped(std::string_view text);

/// Writes `text`, escaped, at `to`, which has room for
/// longest_html_reference * text.size() bytes; returns the end of what it wrote.
char* write_html_escaped(char* to, std::string_view text) noexcept;

}  // namespace tolvek::text
