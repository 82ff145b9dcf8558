#include "cipher/cipher.hpp"

#include "cipher/base64.hpp"
#include "cipher/primitives.hpp"
#include "text/utf8.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tolvek::cipher {
namespace {

// Keys live only for the length of one call; wipe them before the memory goes back.
struct key_guard {
  detail::key_bytes& key;
  ~key_guard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::size_t encrypted_size(std::size_t size) {
  return base64_size(block_size * (size / block_size + 1));
}

std::string encrypt(std::string_view text, std::string_view password) {
  std::string out;
  append_encrypted(out, text, password);
  return out;
}

void append_encrypted(std::string& out, std::string_view text, std::string_view password) {
  // SHA-256 and AES-CBC over memory we own have no failure path of their own;
  // OpenSSL reports one only when it is broken (no provider, no memory). A
  // stored text we cannot make is a post we must not pretend to have saved,
  // and `encrypt` promises its callers a result, so this ends the process.
  auto key = detail::sha256(password);
  if (!key) std::abort();
  const key_guard guard{*key};
  auto cbc = detail::cbc_encryptor::start(*key);
  if (!cbc) std::abort();

  // The cipher data goes through a buffer that stays in the cache, a piece at a
  // time, each piece straight into Base64. A piece is whole groups of Base64 (3
  // bytes) and whole blocks, so the pieces' forms add up to the form of the whole.
  constexpr std::size_t piece = 3 * block_size * 256;
  alignas(16) unsigned char buffer[piece];
  const auto as_text = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(buffer), n); };
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());

  out.reserve(out.size() + encrypted_size(text.size()));
  const std::size_t whole = text.size() - text.size() % block_size;
  std::size_t done = 0;
  for (; whole - done >= piece; done += piece) {
    if (!cbc->update(in + done, piece, buffer)) std::abort();
    base64_append(out, as_text(piece));
  }
  // The last whole blocks and the padded final block make the last piece, which
  // is at most `piece` bytes since fewer than `piece` bytes of whole blocks are left.
  const std::size_t last_blocks = whole - done;
  if (!cbc->update(in + done, last_blocks, buffer)) std::abort();
  unsigned char final_block[block_size];
  const std::size_t left = text.size() - whole;
  if (left != 0) std::memcpy(final_block, in + whole, left);
  std::memset(final_block + left, static_cast<int>(block_size - left), block_size - left);
  if (!cbc->update(final_block, block_size, buffer + last_blocks)) std::abort();
  OPENSSL_cleanse(final_block, sizeof final_block);
  base64_append(out, as_text(last_blocks + block_size));
}

std::expected<std::string, decrypt_error> decrypt(std::string_view stored, std::string_view password) {
  const auto fail = std::unexpected(decrypt_error{});

  auto key = detail::sha256(password);
  if (!key) return fail;
  const key_guard guard{*key};

  auto data = base64_decode(stored);
  if (!data) return fail;
  if (data->empty() || data->size() % block_size != 0) return fail;
  if (!detail::aes_256_cbc(detail::direction::decrypt, *key, *data)) return fail;

  const auto size = detail::pkcs7_unpadded_size(*data);
  if (!size) return fail;
  data->resize(*size);

  if (!text::is_valid_utf8(*data)) return fail;
  return std::move(*data);
}

}  // namespace tolvek::cipher
