// The post cipher: the stored text of a post is Base64 of AES-256-CBC (zero IV,
// PKCS#7) under the SHA-256 of the post's password. It is a storage format:
// texts stored by earlier builds must keep decrypting.
//
//   std::string stored = cipher::encrypt("hello", password);
//   auto text = cipher::decrypt(stored, password);   // "hello", or the failure
//   cipher::append_encrypted(line, "hello", password); // line += stored
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvek::cipher {

/// The cipher's block: the data of a stored text is a whole non-zero number of
/// these.
inline constexpr std::size_t block_size = 16;

struct decrypt_error {
  std::string description = "Could not decrypt";
};

/// The stored text of `text` under `password`. Cannot fail.
[[nodiscard]] std::string encrypt(std::string_view text, std::string_view password);

/// The same stored text added to the end of `out`, made without a whole copy of
/// the cipher data: `out` is the only buffer of the size of the text.
void append_encrypted(std::string& out, std::string_view text, std::string_view password);

/// The length of the stored text of a text of `size` bytes.
[[nodiscard]] std::size_t encrypted_size(std::size_t size);

/// The text back from a stored text; fails on bad Base64, a length that is not a
/// whole non-zero number of blocks, bad padding or a result that is not UTF-8.
[[nodiscard]] std::expected<std::string, decrypt_error> decrypt(std::string_view stored, std::string_view password);

}  // namespace tolvek::cipher
