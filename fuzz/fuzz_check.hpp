// Shared pieces of the fuzz harnesses: a property check that stops the run with
// a message, and small reference implementations written independently of the
// code under test, so that a harness compares two readings instead of trusting one.
//
//   fuzz::check(decoded == input, "base64 decode of encode");
//   if (fuzz::is_utf8(text)) ...
//   std::string fixed = fuzz::repair_utf8(bytes);   // maximal subparts -> U+FFFD
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

/// Stops the run when a property fails; libFuzzer then saves the input.
inline void check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property failed: %s\n", property);
  __builtin_trap();
}

/// Length of the well-formed UTF-8 sequence (RFC 3629) at s[i], or 0 when the
/// bytes there do not start one. With `prefix`, receives the length of the
/// longest prefix of a well-formed sequence (at least 1) on failure.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t* prefix = nullptr) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    if (prefix) *prefix = 1;
    return 0;
  }
  // Only the second byte has a narrowed range; the rest are plain continuations.
  for (std::size_t k = 1; k < need; ++k) {
    const bool in_range = i + k < s.size() && at(i + k) >= (k == 1 ? lo : 0x80) && at(i + k) <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      if (prefix) *prefix = k;
      return 0;
    }
  }
  return need;
}

inline bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// Each maximal ill-formed subpart replaced by U+FFFD (the Unicode and WHATWG practice).
inline std::string repair_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 0;
    const std::size_t n = utf8_sequence_at(s, i, &prefix);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += prefix;
    }
  }
  return out;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Percent escapes replaced by their bytes in one left-to-right pass; with
/// `keep_reserved` the escapes of "%", "/" and "+" stay as written.
inline std::string percent_decode(std::string_view s, bool keep_reserved) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      const auto byte = static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      if (!keep_reserved || (byte != '%' && byte != '/' && byte != '+')) {
        out.push_back(byte);
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

/// An optional "+", then one or more ASCII digits, at most 2^64-1.
inline std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Leading zeros never change the value; past them more than 20 digits overflow.
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  constexpr std::string_view max = "18446744073709551615";
  if (s.size() > max.size() || (s.size() == max.size() && s > max)) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i];
    auto y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline bool icontains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals_ascii(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace fuzz
