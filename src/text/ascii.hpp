// ASCII letter case and white space, for protocol texts (header values, media
// types, labels) whose letters are ASCII whatever bytes they carry.
//
//   text::iequals("Chunked", "chunked")               == true
//   text::trim_ows(" \tgzip ")                       == "gzip"
//   text::trim_ascii_whitespace("\n latin1\f")        == "latin1"
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvek::text {

/// 'A' to 'Z' in lower case; every other byte as it is.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether two texts are equal with ASCII letter case ignored (no other byte folds).
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// The text with its ASCII letters in lower case.
[[nodiscard]] inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

/// HTTP's optional white space: space and tab.
[[nodiscard]] constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

/// The text without the space and tab around it.
[[nodiscard]] constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

/// The WHATWG's ASCII white space: tab, line feed, form feed, carriage return, space.
[[nodiscard]] constexpr bool is_ascii_whitespace(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

/// The text without the ASCII white space around it.
[[nodiscard]] constexpr std::string_view trim_ascii_whitespace(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tolvek::text
