// Encryption that writes into the caller's buffer a piece at a time must give
// the stored text of the whole: the same bytes as padding, enciphering and
// encoding the text in one go, for every length around the piece boundaries.
#include "cipher/cipher.hpp"

#include "cipher/helpers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvek::cipher {
namespace {

using testing::random_bytes;
using testing::seal_blocks;

constexpr std::string_view password = "Zk3pQ8wN1xVb6tR2mY9cL4hF7sD0gJ5aE8uI3oP6lK1jH4nB7vC2xM5zQ9wT0rYe";

// Lengths near multiples of the block, of the Base64 group and of the sizes a
// piecewise writer is likely to use, up to a few hundred kilobytes.
std::vector<std::size_t> lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 100; ++n) out.push_back(n);
  for (std::size_t base : {4096u, 8192u, 12288u, 16384u, 24576u, 32768u, 36864u, 65536u, 524269u}) {
    for (std::size_t d = 0; d <= 34; ++d) {
      out.push_back(base + d);
      out.push_back(base - d - 1);
    }
  }
  return out;
}

TEST(AppendEncrypted, GivesTheStoredTextOfTheWholeAfterWhatOutHeld) {
  std::mt19937_64 rng(7);
  const std::string all = random_bytes(rng, 524269 + 35);
  for (const std::size_t n : lengths()) {
    SCOPED_TRACE(n);
    const std::string_view text = std::string_view(all).substr(0, n);
    const std::string expected = seal_blocks(detail::pkcs7_pad(text), password);

    std::string out = "{\"crypt\":\"";
    append_encrypted(out, text, password);
    ASSERT_EQ(out.substr(0, 10), "{\"crypt\":\"");
    ASSERT_EQ(out.size() - 10, expected.size());
    ASSERT_TRUE(std::string_view(out).substr(10) == expected);
    EXPECT_EQ(encrypted_size(n), expected.size());
    EXPECT_EQ(encrypt(text, password), expected);
  }
}

TEST(AppendEncrypted, LargeTextsDecryptBack) {
  std::mt19937_64 rng(8);
  for (const std::size_t count : {3000u, 40000u, 200000u}) {
    const std::string text = testing::random_utf8(rng, count);
    SCOPED_TRACE(text.size());
    std::string out;
    append_encrypted(out, text, password);
    const auto back = decrypt(out, password);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == text);
  }
}

TEST(CbcEncryptor, PiecesComeOutAsTheWhole) {
  std::mt19937_64 rng(9);
  const auto key = detail::sha256(password);
  ASSERT_TRUE(key.has_value());
  const std::string plain = random_bytes(rng, 16 * 300);
  std::string whole = plain;
  ASSERT_TRUE(detail::aes_256_cbc(detail::direction::encrypt, *key, whole));

  // Cuts of one block, several blocks and nothing at all, in place and apart.
  for (const std::size_t step : {16u, 48u, 160u, 4800u}) {
    SCOPED_TRACE(step);
    auto enc = detail::cbc_encryptor::start(*key);
    ASSERT_TRUE(enc.has_value());
    std::string out = plain;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t at = 0; at < out.size(); at += step) {
      const std::size_t n = std::min(step, out.size() - at);
      ASSERT_TRUE(enc->update(bytes + at, 0, bytes + at));
      ASSERT_TRUE(enc->update(bytes + at, n, bytes + at));
    }
    EXPECT_TRUE(out == whole);
  }

  auto enc = detail::cbc_encryptor::start(*key);
  ASSERT_TRUE(enc.has_value());
  unsigned char out[32];
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  for (const std::size_t n : {1u, 15u, 17u, 31u}) EXPECT_FALSE(enc->update(in, n, out)) << n;
}

TEST(Base64Append, PiecesOfWholeGroupsAddUpToTheWhole) {
  std::mt19937_64 rng(10);
  const std::string bytes = random_bytes(rng, 1000);
  const std::string whole = base64_encode(bytes);
  for (const std::size_t step : {3u, 6u, 9u, 300u, 999u}) {
    SCOPED_TRACE(step);
    std::string out = "x";
    for (std::size_t at = 0; at < bytes.size(); at += step) base64_append(out, std::string_view(bytes).substr(at, step));
    EXPECT_EQ(out, "x" + whole);
  }
  for (std::size_t n = 0; n <= 9; ++n) EXPECT_EQ(base64_size(n), base64_encode(bytes.substr(0, n)).size()) << n;
}

}  // namespace
}  // namespace tolvek::cipher
