#include "http/url.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvek::http {
namespace {

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    if (b < lo || b > hi) return -got;
    lo = 0x80;
    hi = 0xBF;
    ++got;
  }
  return got;
}

// The value of each hex digit, -1 for every other byte.
constexpr auto hex_digits = [] {
  std::array<std::int8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<std::int8_t>(hex_value(static_cast<char>(b)));
  return t;
}();

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;

// 0x80 in each byte of x that is zero, 0 in every other byte (exact, no borrow).
constexpr std::uint64_t zero_bytes(std::uint64_t x) noexcept {
  const std::uint64_t t = (x & low7) + low7;
  return ~(t | x | low7);
}

// Decodes `in` into a buffer sized for the worst case. Request paths and form
// bodies of up to a megabyte pass here, so runs without "%" go eight bytes at a
// time ("+" turned into a space within the word) and only escapes take the
// byte-wise path.
template <bool keep_reserved, bool plus_is_space>
std::string decode(std::string_view in) {
  std::string out;
  out.resize(in.size());
  char* w = out.data();
  const char* r = in.data();
  const char* const end = r + in.size();
  while (r != end) {
    if (end - r >= 8) {
      std::uint64_t word;
      std::memcpy(&word, r, 8);
      if (plus_is_space) word ^= (zero_bytes(word ^ (ones * '+')) >> 7) * ('+' ^ ' ');
      const std::uint64_t percents = zero_bytes(word ^ (ones * '%'));
      // Little-endian: the lowest set byte is the first "%" in the text.
      const auto plain = percents == 0 ? 8U : static_cast<unsigned>(std::countr_zero(percents)) / 8U;
      // The whole word fits: the output never runs ahead of the input.
      std::memcpy(w, &word, 8);
      w += plain;
      r += plain;
      if (plain == 8) continue;
    }
    const char c = *r;
    if (c == '%' && end - r > 2) {
      const int hi = hex_digits[static_cast<unsigned char>(r[1])];
      const int lo = hex_digits[static_cast<unsigned char>(r[2])];
      if ((hi | lo) >= 0) {
        const char byte = static_cast<char>(hi * 16 + lo);
        if (!(keep_reserved && (byte == '%' || byte == '/' || byte == '+'))) {
          *w++ = byte;
          r += 3;
          continue;
        }
      }
    }
    *w++ = (plus_is_space && c == '+') ? ' ' : c;
    ++r;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace

std::string percent_decode(std::string_view in, bool keep_reserved) {
  return keep_reserved ? decode<true, false>(in) : decode<false, false>(in);
}

void make_valid_utf8(std::string& text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return;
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

std::string routing_path(std::string_view path) {
  std::string out = percent_decode(path, true);
  make_valid_utf8(out);
  return out;
}

std::string path_segment(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  make_valid_utf8(out);
  return out;
}

std::string form_component(std::string_view component) {
  // "+" becomes a space before escapes are decoded, so "%2B" still gives "+".
  std::string out = decode<false, true>(component);
  make_valid_utf8(out);
  return out;
}

}  // namespace tolvek::http
