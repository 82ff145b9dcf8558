#include "http/url.hpp"

#include "text/swar.hpp"
#include "text/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tolvek::http {
namespace {

namespace swar = text::swar;

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of each hex digit, -1 for every other byte.
constexpr auto hex_digits = [] {
  std::array<std::int8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<std::int8_t>(hex_value(static_cast<char>(b)));
  return t;
}();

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
      std::uint64_t word = swar::load(r);
      if (plus_is_space) word ^= (swar::bytes_equal(word, '+') >> 7) * ('+' ^ ' ');
      const std::uint64_t percents = swar::bytes_equal(word, '%');
      const unsigned plain = percents == 0 ? 8U : swar::first_byte(percents);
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

std::string routing_path(std::string_view path) {
  std::string out = percent_decode(path, true);
  text::make_valid_utf8(out);
  return out;
}

std::string path_segment(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  text::make_valid_utf8(out);
  return out;
}

std::string form_component(std::string_view component) {
  // "+" becomes a space before escapes are decoded, so "%2B" still gives "+".
  std::string out = decode<false, true>(component);
  text::make_valid_utf8(out);
  return out;
}

}  // namespace tolvek::http
