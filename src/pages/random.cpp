/*
 * Turns batches of random bytes into single words, and words into password characters. next()
 * refills the batch when it is used up, password_index() maps a word to a character or rejects it,
 * and draw_password() repeats both until the password is full.
 */
#include "pages/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

namespace tolvek::pages {

namespace {

__extension__ using uint128 = unsigned __int128;

constexpr std::uint64_t alphabet_size = password_alphabet.size();
// Fits 64 bits only because 62 is below 64. It turns away 2 words in 64, so a password takes about
// 66 words on average.
constexpr std::uint64_t accept_below = alphabet_size << 58;
static_assert(alphabet_size == 62);

bool openssl_bytes(std::span<unsigned char> out) {
  // Batches are 4 KiB, far below INT_MAX.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

random_words::random_words() : random_words(byte_source(&openssl_bytes)) {}

random_words::random_words(byte_source source) : source_(std::move(source)) {}

random_words::~random_words() {
  // Words not yet handed out could still become a password.
  OPENSSL_cleanse(batch_.data(), sizeof batch_);
}

std::expected<std::uint64_t, random_error> random_words::next() {
  if (used_ == batch_.size()) {
    // Any object may be viewed as its bytes, so the source fills the words in place.
    const std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(batch_.data()), sizeof batch_);
    // On failure used_ stays at the end, so the next call asks the source again.
    if (!source_(bytes)) return std::unexpected(random_error{"no random bytes from the operating system"});
    used_ = 0;
  }
  const std::uint64_t word = batch_[used_];
  batch_[used_] = 0;
  ++used_;
  return word;
}

int password_index(std::uint64_t v) noexcept {
  const uint128 product = static_cast<uint128>(v) * alphabet_size;
  // For v = 2^63 the product is 31 * 2^64: low half 0, index 31, 'f'. For v = 2^64 - 1 the low
  // half is 2^64 - 62, so the word is rejected.
  if (static_cast<std::uint64_t>(product) >= accept_below) return -1;
  return static_cast<int>(product >> 64);
}

std::expected<std::string, random_error> draw_password(random_words& rng) {
  std::string password;
  password.reserve(password_length);
  while (password.size() < password_length) {
    const auto word = rng.next();
    if (!word) return std::unexpected(word.error());
    const int index = password_index(*word);
    if (index < 0) continue;
    password.push_back(password_alphabet[static_cast<std::size_t>(index)]);
  }
  return password;
}

}  // namespace tolvek::pages
