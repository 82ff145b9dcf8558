// Base64 and the post cipher against a second reading built here: a strict
// Base64 decoder from the rules, OpenSSL's own Base64 encoder, and AES-256-CBC
// with SHA-256 keys straight from OpenSSL's EVP interface with its padding off.
//
// Properties: base64_decode accepts exactly what the rules allow and gives the
// same bytes; encode writes what OpenSSL writes and decodes back to its input;
// encrypt writes the reference stored text, and decrypt of it gives the text
// back exactly when the text is UTF-8; decrypt of any stored text succeeds
// exactly when the reference checks (Base64, whole blocks, padding, UTF-8) pass,
// with the same result.
//
// Input: a mode byte, a password length byte, the password, then the data.
// Mode 0 treats the data as stored text, mode 1 as a text to encrypt, mode 2
// as plain bytes that the harness enciphers itself (any padding, no padding
// check) and writes as Base64 with its padding sometimes dropped.
#include "fuzz_check.hpp"

#include "cipher/base64.hpp"
#include "cipher/cipher.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using fuzz::check;

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: standard alphabet, optional "=" padding only at the end and
// only in places 3 and 4 of the final group (one "=" after two characters is
// allowed), no length of remainder 1 mod 4, zero leftover bits.
std::optional<std::string> reference_base64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string_view body = text;
  std::size_t pads = 0;
  while (!body.empty() && body.back() == '=' && pads < 2) {
    body.remove_suffix(1);
    ++pads;
  }
  // An "=" may only take place 3 or 4 of a final group of two or three characters.
  if (pads != 0 && (body.size() % 4 < 2 || body.size() % 4 + pads > 4)) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    const int v = alphabet_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string openssl_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// AES-256-CBC under SHA-256(password) and a zero IV, without padding; `data` is
// a whole number of blocks.
std::string openssl_cbc(std::string_view password, std::string_view data, bool encrypt) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(ctx != nullptr, "cipher context");
  check(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1, "cipher init");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  check(EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1,
        "cipher update");
  check(EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1, "cipher final");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string pad(std::string_view text) {
  const std::size_t k = 16 - text.size() % 16;
  return std::string(text) + std::string(k, static_cast<char>(k));
}

// What decrypt must give for a stored text, by the reference checks.
std::optional<std::string> reference_decrypt(std::string_view stored, std::string_view password) {
  const auto data = reference_base64_decode(stored);
  if (!data || data->empty() || data->size() % 16 != 0) return std::nullopt;
  const std::string plain = openssl_cbc(password, *data, false);
  const auto n = static_cast<unsigned char>(plain.back());
  if (n == 0 || n > plain.size()) return std::nullopt;
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) return std::nullopt;
  }
  std::string text = plain.substr(0, plain.size() - n);
  if (!fuzz::is_utf8(text)) return std::nullopt;
  return text;
}

void check_base64(std::string_view text) {
  const auto got = tolvek::cipher::base64_decode(text);
  const auto expected = reference_base64_decode(text);
  check(got.has_value() == expected.has_value(), "base64_decode accepts what the rules allow");
  if (got) {
    check(*got == *expected, "base64_decode gives the reference bytes");
    // One reading per stored text: the canonical form is the input, padded.
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    check(tolvek::cipher::base64_encode(*got) == padded, "encode of decode is the padded input");
  }
  const std::string encoded = tolvek::cipher::base64_encode(text);
  check(encoded == openssl_base64(text), "base64_encode writes what OpenSSL writes");
  const auto back = tolvek::cipher::base64_decode(encoded);
  check(back && *back == text, "decode of encode is the identity");
}

void check_decrypt(std::string_view stored, std::string_view password) {
  const auto got = tolvek::cipher::decrypt(stored, password);
  const auto expected = reference_decrypt(stored, password);
  check(got.has_value() == expected.has_value(), "decrypt succeeds exactly when the reference checks pass");
  if (got) {
    check(*got == *expected, "decrypt gives the reference text");
  } else {
    check(got.error().description == "Could not decrypt", "every failure reads Could not decrypt");
  }
}

void check_encrypt(std::string_view text, std::string_view password) {
  const std::string stored = tolvek::cipher::encrypt(text, password);
  check(stored == openssl_base64(openssl_cbc(password, pad(text), true)), "encrypt writes the reference stored text");
  check(stored.size() == 4 * ((16 * (text.size() / 16 + 1) + 2) / 3), "stored text length");
  const auto back = tolvek::cipher::decrypt(stored, password);
  check(back.has_value() == fuzz::is_utf8(text), "decrypt of encrypt succeeds exactly for UTF-8 text");
  if (back) check(*back == text, "decrypt of encrypt gives the text back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 3;
  const std::size_t password_size = std::min<std::size_t>(data[1], size - 2);
  const std::string_view password(reinterpret_cast<const char*>(data) + 2, password_size);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2 + password_size, size - 2 - password_size);

  switch (mode) {
    case 0:
      check_base64(rest);
      check_decrypt(rest, password);
      break;
    case 1:
      check_encrypt(rest, password);
      break;
    default: {
      // Whole blocks of the harness's choice, padding unchecked, then Base64 with
      // the final "=" dropped when the first password byte is odd.
      std::string blocks(rest);
      blocks.resize((blocks.size() + 15) / 16 * 16, '\0');
      if (blocks.empty()) blocks.assign(16, '\x10');
      std::string stored = openssl_base64(openssl_cbc(password, blocks, true));
      if (!password.empty() && (password.front() & 1)) {
        while (!stored.empty() && stored.back() == '=') stored.pop_back();
      }
      check_decrypt(stored, password);
      break;
    }
  }
  return 0;
}
