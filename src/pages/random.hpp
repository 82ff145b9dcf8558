// The post password and id come from here: a cryptographically secure generator
// seeded by the operating system, drawn from in 4 KiB batches and handed out as
// 64-bit words. One instance per worker thread, so it takes no lock.
//
//   pages::random_words rng;
//   auto id = rng.next();                   // uniform over 0..2^64-1
//   auto password = pages::draw_password(rng);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek::pages {

inline constexpr std::string_view password_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t password_length = 64;

struct random_error {
  std::string description;
};

class random_words {
 public:
  /// Fills the whole span with random bytes, or returns false.
  using byte_source = std::function<bool(std::span<unsigned char>)>;

  /// Draws from OpenSSL's generator, which the operating system seeds.
  random_words();
  /// Draws from `source`; for tests that need a known sequence of words.
  explicit random_words(byte_source source);
  random_words(const random_words&) = delete;
  random_words& operator=(const random_words&) = delete;
  ~random_words();

  /// One uniform 64-bit word; fails only when the source gives no bytes.
  [[nodiscard]] std::expected<std::uint64_t, random_error> next();

 private:
  static constexpr std::size_t batch_words = 4096 / sizeof(std::uint64_t);

  byte_source source_;
  std::array<std::uint64_t, batch_words> batch_{};
  std::size_t used_ = batch_words;
};

/// The alphabet index that the word `v` stands for, or -1 when `v` must be
/// discarded: the high 64 bits of v * 62, unless the low 64 bits are 62 * 2^58
/// or more. Exactly 2^58 words map to each index, so no character is favoured.
[[nodiscard]] int password_index(std::uint64_t v) noexcept;

/// password_length characters of password_alphabet, each drawn uniformly.
[[nodiscard]] std::expected<std::string, random_error> draw_password(random_words& rng);

}  // namespace tolvek::pages
