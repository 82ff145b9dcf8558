#include "store_sample/made_up_posts.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace tolvek::store {
namespace {

// splitmix64: a fixed, well-mixed generator, so that a seed gives the same store
// whatever the standard library.
class generator {
 public:
  explicit generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  /// Uniform enough in [0, bound) for made-up data.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Name pieces: mostly letters and spaces, and every so often a piece that the
// writer must escape or that is several bytes long in UTF-8.
constexpr std::array<std::string_view, 12> rare_pieces{
    "\"", "\\", "\n", "\t", "\x1b", "/", "\xc3\xa9", "\xc3\xbc", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "<", "&"};

std::string make_name(generator& g) {
  std::string name;
  const std::size_t length = g.below(25);
  for (std::size_t i = 0; i < length; ++i) {
    if (g.below(64) == 0) {
      name.append(rare_pieces[g.below(rare_pieces.size())]);
    } else if (g.below(6) == 0) {
      name.push_back(' ');
    } else {
      name.push_back(base64_alphabet[g.below(52)]);
    }
  }
  return name;
}

// What encrypt makes of a text of one to six AES blocks: Base64 of 16 to 96
// bytes, with its padding. The last character before the padding carries the
// remaining byte's bits and zeros after them, as every encoder writes it; the
// store tool's check warns of any other form, since no password decrypts it.
std::string make_crypt(generator& g) {
  const std::size_t bytes = 16 * (1 + g.below(6));
  std::string crypt;
  for (std::size_t i = 0; i < bytes / 3; ++i) {
    for (int k = 0; k < 4; ++k) {
      crypt.push_back(base64_alphabet[g.below(64)]);
    }
  }
  if (bytes % 3 != 0) {
    crypt.push_back(base64_alphabet[g.below(64)]);
    if (bytes % 3 == 1) {
      crypt.push_back(base64_alphabet[g.below(64) & 0x30]);  // 2 bits of the last byte, 4 zeros
    } else {
      crypt.push_back(base64_alphabet[g.below(64)]);
      crypt.push_back(base64_alphabet[g.below(64) & 0x3C]);  // 4 bits of the last byte, 2 zeros
    }
    crypt.append(bytes % 3 == 1 ? "==" : "=");
  }
  return crypt;
}

std::string make_date(generator& g) {
  char text[32];
  const int written = std::snprintf(text, sizeof text, "%02zu/%02zu/%04zu@%02zu:%02zu:%02zu", 1 + g.below(28),
                                    1 + g.below(12), 2020 + g.below(10), g.below(24), g.below(60), g.below(60));
  return std::string(text, static_cast<std::size_t>(written));
}

}  // namespace

EncryptedPost sample_post(std::uint64_t seed, std::size_t index) {
  generator g(seed ^ (0xD1B54A32D192ED03ULL * (static_cast<std::uint64_t>(index) + 1)));
  EncryptedPost post;
  post.name = make_name(g);
  post.crypt = make_crypt(g);
  post.date = make_date(g);
  post.id = g.next();
  return post;
}

std::string sample_store(std::size_t posts, std::uint64_t seed) {
  std::string text;
  text.reserve(posts * 160);
  for (std::size_t i = 0; i < posts; ++i) {
    append_line(text, sample_post(seed, i));
  }
  return text;
}

}  // namespace tolvek::store
