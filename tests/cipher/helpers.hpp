// Shared by the cipher tests: seeded random inputs and a way to store bytes
// that `encrypt` would never produce (odd padding, bytes that are not UTF-8).
#pragma once

#include "cipher/base64.hpp"
#include "cipher/primitives.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tolvek::cipher::testing {

inline std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(rng));
  return out;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

/// `count` scalar values, spread over all four encoded lengths.
inline std::string random_utf8(std::mt19937_64& rng, std::size_t count) {
  std::uniform_int_distribution<int> width(1, 4);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cp = 0;
    switch (width(rng)) {
      case 1: cp = std::uniform_int_distribution<std::uint32_t>(0, 0x7F)(rng); break;
      case 2: cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0x7FF)(rng); break;
      case 3:
        do {
          cp = std::uniform_int_distribution<std::uint32_t>(0x800, 0xFFFF)(rng);
        } while (cp >= 0xD800 && cp <= 0xDFFF);
        break;
      default: cp = std::uniform_int_distribution<std::uint32_t>(0x10000, 0x10FFFF)(rng); break;
    }
    append_utf8(out, cp);
  }
  return out;
}

/// The stored text of `data` (already a whole number of blocks, padding
/// included) under `password`, built from the primitives alone.
inline std::string seal_blocks(std::string data, std::string_view password) {
  auto key = detail::sha256(password);
  EXPECT_TRUE(key.has_value());
  if (!key) return {};
  EXPECT_TRUE(detail::aes_256_cbc(detail::direction::encrypt, *key, data));
  return base64_encode(data);
}

}  // namespace tolvek::cipher::testing
