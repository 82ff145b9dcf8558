#include "cipher/primitives.hpp"

#include "cipher/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace tolvek::cipher::detail {
namespace {

// Looking an algorithm up by name walks OpenSSL's provider tables under a lock;
// the result holds no key or data, so one lookup serves every call and thread.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

const EVP_CIPHER* aes_256_cbc_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

struct free_ctx {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL counts lengths in int; larger data goes through in pieces that stay
// whole blocks, so CBC chaining carries on across them.
constexpr std::size_t max_piece = std::size_t{1} << 30;
static_assert(max_piece <= INT_MAX && max_piece % block_size == 0);

}  // namespace

std::optional<key_bytes> sha256(std::string_view bytes) {
  const EVP_MD* md = sha256_md();
  if (md == nullptr) return std::nullopt;
  key_bytes key{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), key.data(), &size, md, nullptr) != 1 || size != key.size()) {
    return std::nullopt;
  }
  return key;
}

namespace {

// A context set up for AES-256-CBC under `key` and the zero IV, padding off:
// padding is added and checked by our own code, since the check on the way back
// accepts padding values above the block size, which OpenSSL's refuses.
std::unique_ptr<EVP_CIPHER_CTX, free_ctx> cbc_context(direction dir, const key_bytes& key) {
  const EVP_CIPHER* cipher = aes_256_cbc_cipher();
  if (cipher == nullptr) return nullptr;
  std::unique_ptr<EVP_CIPHER_CTX, free_ctx> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const unsigned char iv[block_size] = {};
  const int enc = dir == direction::encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, enc, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return nullptr;
  return ctx;
}

// Whole blocks from `in` to `out`; OpenSSL allows the two to be the same buffer.
bool cbc_update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out) {
  if (size % block_size != 0) return false;
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(max_piece, size - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

bool aes_256_cbc(direction dir, const key_bytes& key, std::string& data) {
  if (data.size() % block_size != 0) return false;
  const auto ctx = cbc_context(dir, key);
  if (!ctx) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  if (!cbc_update(ctx.get(), bytes, data.size(), bytes)) return false;
  int tail = 0;
  unsigned char rest[block_size];
  return EVP_CipherFinal_ex(ctx.get(), rest, &tail) == 1 && tail == 0;
}

void cbc_encryptor::ctx_free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

std::optional<cbc_encryptor> cbc_encryptor::start(const key_bytes& key) {
  auto ctx = cbc_context(direction::encrypt, key);
  if (!ctx) return std::nullopt;
  return cbc_encryptor(ctx.release());
}

bool cbc_encryptor::update(const unsigned char* in, std::size_t size, unsigned char* out) {
  return cbc_update(ctx_.get(), in, size, out);
}

std::string pkcs7_pad(std::string_view bytes) {
  const std::size_t k = block_size - bytes.size() % block_size;
  std::string out;
  out.reserve(bytes.size() + k);
  out.append(bytes);
  out.append(k, static_cast<char>(k));
  return out;
}

std::optional<std::size_t> pkcs7_unpadded_size(std::string_view data) {
  if (data.empty()) return std::nullopt;
  const auto n = static_cast<std::size_t>(static_cast<unsigned char>(data.back()));
  if (n == 0 || n > data.size()) return std::nullopt;
  const std::string_view padding = data.substr(data.size() - n);
  if (std::ranges::any_of(padding, [&](char c) { return c != data.back(); })) return std::nullopt;
  return data.size() - n;
}

}  // namespace tolvek::cipher::detail
