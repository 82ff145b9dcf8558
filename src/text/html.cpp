/*
 * Swaps the HTML-special bytes for their references: into a string, as a count of extra bytes, or
 * into a caller's buffer. Each loop finds the next hit, handles the run before it and drops both
 * from the view, so `at` counts from what is left.
 */
#include "text/html.hpp"

#include <cstring>

namespace tolvek::text {

void append_html_escaped(std::string& out, std::string_view text) {
  // Clean runs go in one piece: most texts hold none of the five characters.
  for (std::size_t at = find_html_special(text); at != text.size(); at = find_html_special(text)) {
    out.append(text.data(), at);
    out.append(html_reference(text[at]));
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

std::size_t html_escape_growth(std::string_view text) noexcept {
  std::size_t growth = 0;
  for (std::size_t at = find_html_special(text); at != text.size(); at = find_html_special(text)) {
    // The reference replaces one byte, hence the minus 1: "a<b" grows by 3, from 3 to 6 bytes.
    growth += html_reference(text[at]).size() - 1;
    text.remove_prefix(at + 1);
  }
  return growth;
}

char* write_html_escaped(char* to, std::string_view text) noexcept {
  for (std::size_t at = find_html_special(text); at != text.size(); at = find_html_special(text)) {
    std::memcpy(to, text.data(), at);
    to += at;
    const std::string_view reference = html_reference(text[at]);
    std::memcpy(to, reference.data(), reference.size());
    to += reference.size();
    text.remove_prefix(at + 1);
  }
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

}  // namespace tolvek::text
