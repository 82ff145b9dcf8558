// The post cipher: the stored text of a post is Base64 of AES-256-CBC (zero IV,
// PKCS#7) under the SHA-256 of the post's password. It is a storage format:
// texts stored by earlier builds must keep decrypting.
//
//   std::string stored = cipher::encrypt("hello", password);
//   auto text = cipher::decrypt(stored, password);   // "hello", or the failure
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvek::cipher {

struct decrypt_error {
  std::string description = "Could not decrypt";
};

/// The stored text of `text` under `password`. Cannot fail.
[[nodiscard]] std::string encrypt(std::string_view text, std::string_view password);

/// The text back from a stored text; fails on bad Base64, a length that is not a
/// whole non-zero number of blocks, bad padding or a result that is not UTF-8.
[[nodiscard]] std::expected<std::string, decrypt_error> decrypt(std::string_view stored, std::string_view password);

}  // namespace tolvek::cipher
