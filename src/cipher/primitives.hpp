// The building blocks of the post cipher, kept apart so that tests can build
// stored texts that `encrypt` never writes (odd padding, bytes that are not
// UTF-8) and check how `decrypt` treats them.
//
//   auto key = detail::sha256(password);                  // nullopt only if OpenSSL fails
//   std::string data = detail::pkcs7_pad("hello");        // 16 bytes
//   bool ok = detail::aes_256_cbc(detail::direction::encrypt, *key, data);
//
//   auto enc = detail::cbc_encryptor::start(*key);        // the same cipher, piece by piece
//   bool ok = enc && enc->update(in, 4096, out) && enc->update(in + 4096, 16, out + 4096);
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// OpenSSL's EVP_CIPHER_CTX, named here so that this header needs none of OpenSSL's.
struct evp_cipher_ctx_st;

namespace tolvek::cipher::detail {

using key_bytes = std::array<unsigned char, 32>;

enum class direction { encrypt, decrypt };

/// The SHA-256 digest of `bytes`; nullopt only when OpenSSL reports a failure.
[[nodiscard]] std::optional<key_bytes> sha256(std::string_view bytes);

/// AES-256-CBC under `key` and the all-zero IV, in place and without padding.
/// False when `data` is not a whole number of blocks or OpenSSL fails.
[[nodiscard]] bool aes_256_cbc(direction dir, const key_bytes& key, std::string& data);

/// AES-256-CBC encryption under `key` and the all-zero IV, without padding, over
/// data given in pieces: each piece carries the chaining on from the one before,
/// so the pieces come out as the whole would.
class cbc_encryptor {
 public:
  /// nullopt when OpenSSL fails.
  [[nodiscard]] static std::optional<cbc_encryptor> start(const key_bytes& key);

  /// Enciphers `size` bytes, a whole number of blocks, from `in` to `out` (which
  /// may be `in`). False when `size` is not whole blocks or OpenSSL fails.
  [[nodiscard]] bool update(const unsigned char* in, std::size_t size, unsigned char* out);

 private:
  struct ctx_free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit cbc_encryptor(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, ctx_free> ctx_;
};

/// `bytes` followed by k bytes of value k, k = 16 - size % 16 (1 to 16).
[[nodiscard]] std::string pkcs7_pad(std::string_view bytes);

/// The length of `data` without its padding: n = the last byte must be at
/// least 1, at most the whole length, and held by each of the last n bytes.
/// n may exceed the block size. nullopt when the check fails.
[[nodiscard]] std::optional<std::size_t> pkcs7_unpadded_size(std::string_view data);

}  // namespace tolvek::cipher::detail
