/*
 * Validates UTF-8 through simdjson and rebuilds a string only when that check fails. The rebuild
 * steps through the text with utf8_sequence: a positive result is copied, a negative one becomes a
 * single U+FFFD, and the magnitude is the number of bytes to move on.
 */
#include "text/utf8.hpp"

#include <simdjson.h>

namespace tolvek::text {
namespace {

// Length of the well-formed sequence at s[i], or of the longest prefix of one
// (at least 1) negated when the bytes there are ill-formed.
int utf8_sequence(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  int need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int got = 1;
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(got);
    if (at >= s.size()) return -got;
    const auto b = static_cast<unsigned char>(s[at]);
    // The offending byte is not counted, so the caller looks at it again as a possible lead: C3 61
    // gives -1, then 'a' is copied.
    if (b < lo || b > hi) return -got;
    // Only the second byte can have a narrowed range; later ones take 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    ++got;
  }
  return got;
}

}  // namespace

bool is_valid_utf8(const char* data, std::size_t size) noexcept { return simdjson::validate_utf8(data, size); }

void make_valid_utf8(std::string& text) {
  if (is_valid_utf8(text)) return;
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const int n = utf8_sequence(text, i);
    if (n > 0) {
      out.append(text, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  text = std::move(out);
}

}  // namespace tolvek::text
