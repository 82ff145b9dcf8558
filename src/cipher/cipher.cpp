#include "cipher/cipher.hpp"

#include "cipher/base64.hpp"
#include "cipher/primitives.hpp"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <cstdlib>
#include <utility>

namespace tolvek::cipher {
namespace {

// Keys live only for the length of one call; wipe them before the memory goes back.
struct key_guard {
  detail::key_bytes& key;
  ~key_guard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::string encrypt(std::string_view text, std::string_view password) {
  // SHA-256 and AES-CBC over memory we own have no failure path of their own;
  // OpenSSL reports one only when it is broken (no provider, no memory). A
  // stored text we cannot make is a post we must not pretend to have saved,
  // and `encrypt` promises its callers a result, so this ends the process.
  auto key = detail::sha256(password);
  if (!key) std::abort();
  const key_guard guard{*key};

  std::string data = detail::pkcs7_pad(text);
  if (!detail::aes_256_cbc(detail::direction::encrypt, *key, data)) std::abort();
  return base64_encode(data);
}

std::expected<std::string, decrypt_error> decrypt(std::string_view stored, std::string_view password) {
  const auto fail = std::unexpected(decrypt_error{});

  auto key = detail::sha256(password);
  if (!key) return fail;
  const key_guard guard{*key};

  auto data = base64_decode(stored);
  if (!data) return fail;
  if (data->empty() || data->size() % detail::block_size != 0) return fail;
  if (!detail::aes_256_cbc(detail::direction::decrypt, *key, *data)) return fail;

  const auto size = detail::pkcs7_unpadded_size(*data);
  if (!size) return fail;
  data->resize(*size);

  if (!simdjson::validate_utf8(data->data(), data->size())) return fail;
  return std::move(*data);
}

}  // namespace tolvek::cipher
