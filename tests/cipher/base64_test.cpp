/*
 * Checks the Base64 encoder and decoder from three sides: fixed tables of texts to accept or
 * refuse, exhaustive substitution of single bytes, and seeded random data compared with a round
 * trip or with OpenSSL's encoder. The decoder answers with an optional, so a refusal is told apart
 * from an empty result. The tests share the alphabet and the small helpers but no mutable state,
 * so they can run in any order. The random generators have fixed seeds, which makes a failing
 * length or position come back on the next run.
 */
#include "cipher/base64.hpp"

#include "cipher/helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::cipher {
namespace {

using namespace std::string_view_literals;

// A character's index is its value, so the order matters to the decoding test. The view leaves out
// the literal's closing NUL, so a search for byte 0 fails as it must.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes two digits per byte and drops an odd last digit; std::stoi throws if a pair does not start
// with a hex digit. Writing the condition as i + 1 < size keeps empty input from wrapping below
// zero.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The test vectors of RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct vector {
    std::string_view bytes, text;
  };
  constexpr vector vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_decode(v.text), std::string(v.bytes));
  }
}

// "ABCD" shows the packing: values 0, 1, 2, 3 are the bits 000000 000001 000010 000011, regrouped
// as the bytes 00 10 83 that open the expected text.
TEST(Base64, DecodesEveryAlphabetCharacterToItsValue) {
  // The 64 characters in order are the values 0 to 63; the bytes are what
  // `openssl base64 -d -A` makes of that text.
  EXPECT_EQ(base64_decode(alphabet),
            from_hex("00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29a"
                     "abb2dbafc31cb3d35db7e39ebbf3dfbf"));
}

TEST(Base64, AcceptsWhatTheRulesAllow) {
  struct accepted {
    std::string_view text, bytes, why;
  };
  // In "Zg", Z is 25 (011001) and g is 32 (100000): the first eight bits make 0x66, "f", and the
  // four left over are zero. The row of zero bytes needs the sv suffix, since a view made from a
  // plain pointer would end at the first NUL.
  constexpr accepted cases[] = {
      {"", "", "the empty text"},
      {"Zg", "f", "two characters, padding left off"},
      {"Zg=", "f", "two characters, one of the two padding characters"},
      {"Zg==", "f", "two characters, full padding"},
      {"Zm8", "fo", "three characters, padding left off"},
      {"Zm8=", "fo", "three characters, full padding"},
      {"Zm9vYg", "foob", "unpadded tail after whole groups"},
      {"Zm9vYmE", "fooba", "unpadded three-character tail after whole groups"},
      {"AAAA", "\0\0\0"sv, "zero bytes"},
      {"////", "\xff\xff\xff", "all bits set"},
      {"+/+/", "\xfb\xff\xbf", "the two symbols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(base64_decode(c.text), std::string(c.bytes));
  }
}

TEST(Base64, RefusesWhatTheRulesForbid) {
  struct refused {
    std::string_view text, why;
  };
  // The rows on leftover bits differ from accepted texts by one character: h is 33 (100001), so
  // "Zh" leaves 0001 over where "Zg" leaves 0000, and 9 is 61 (111101), so "Zm9" leaves 01 where
  // "Zm8" leaves 00.
  constexpr refused cases[] = {
      {"Z", "a single character"},
      {"Zm9vY", "length leaves remainder 1"},
      {"Zm9vY===", "three padding characters"},
      {"Z===", "three padding characters in one group"},
      {"=", "padding only"},
      {"==", "padding only, two"},
      {"====", "a whole group of padding"},
      {"Z=", "padding in the second place"},
      {"Z==", "padding in the second and third place"},
      {"Zm9v=", "padding after a whole group"},
      {"Zm9v==", "two padding characters after a whole group"},
      {"Zm8==", "two padding characters after three characters"},
      {"Zg==Zg==", "padding before the end"},
      {"Zg=A", "a character after padding"},
      {"Zm=v", "padding inside a group"},
      {"Zh==", "low four bits of the last character set"},
      {"Zh", "low four bits set, unpadded"},
      {"Zm9=", "low two bits of the last character set"},
      {"Zm9", "low two bits set, unpadded"},
      {"Zm9v ", "a trailing space"},
      {" Zm9v", "a leading space"},
      {"Zm 9v", "a space inside"},
      {"Zm9v\n", "a trailing line feed"},
      {"Zm9v\r\nZm9v", "a line break between groups"},
      {"Zm9v\t", "a tab"},
      {"Zg==\n", "a line feed after the padding"},
      {"Zm-v", "the URL-safe minus"},
      {"Zm_v", "the URL-safe underscore"},
      {"Zm9v\0AAA"sv, "a NUL byte"},
      {"Zm9\xc3\xa9", "a non-ASCII character"},
      {"\xff\xff\xff\xff", "bytes above 0x7F"},
      {"Zm9v.AAA", "punctuation outside the alphabet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Comparing with nullopt demands a refusal; a decoder that returned an empty string would fail
    // here.
    EXPECT_EQ(base64_decode(c.text), std::nullopt);
  }
}

// Each byte value in each place of a text of whole groups: only the 64
// alphabet characters pass, and what passes encodes back to the same text.
TEST(Base64, EveryByteValueInEveryPlace) {
  // Ten whole groups without padding. The last group, "XF1e", matters: with "=" in the final place
  // it becomes "XF1=", refused because 1 is 53 (110101) and leaves 01 over. A third character with
  // two zero low bits would make that text valid and break the expectation below.
  const std::string base = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1e";
  for (std::size_t place = 0; place < base.size(); ++place) {
    for (int value = 0; value < 256; ++value) {
      std::string text = base;
      text[place] = static_cast<char>(value);
      const bool in_alphabet = alphabet.find(static_cast<char>(value)) != std::string_view::npos;
      const auto bytes = base64_decode(text);
      ASSERT_EQ(bytes.has_value(), in_alphabet) << "byte " << value << " at " << place;
      if (bytes) {
        // Encoding back catches a character decoded to the wrong value, which the check for
        // acceptance alone would miss.
        ASSERT_EQ(base64_encode(*bytes), text) << "byte " << value << " at " << place;
      }
    }
  }
}

// Inputs sit in heap blocks of exactly their size, so that the sanitizer build
// catches a read past the end (a std::string keeps a spare byte after it).
std::vector<char> exact(std::string_view s) { return {s.begin(), s.end()}; }
// The view does not own the block. In view(exact(x)) the temporary vector lives until the full
// expression ends, so the call it is passed to may read it, but the view must not be stored.
std::string_view view(const std::vector<char>& v) { return {v.data(), v.size()}; }

TEST(Base64, RandomRoundTrips) {
  std::mt19937_64 rng(20240611);
  for (std::size_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes = testing::random_bytes(rng, n);
    const std::string text = base64_encode(view(exact(bytes)));

    // Each started group of three bytes takes four characters: n = 4 gives 4 * (6 / 3) = 8.
    ASSERT_EQ(text.size(), 4 * ((n + 2) / 3));
    // Without padding, find gives npos and substr keeps the whole text.
    const std::string_view body = std::string_view(text).substr(0, text.find('='));
    ASSERT_EQ(body.find_first_not_of(alphabet), std::string_view::npos);
    // n = 4 leaves remainder 1 and needs two padding characters; for n = 3 the outer % 3 turns 3
    // into 0.
    ASSERT_EQ(text.size() - body.size(), (3 - n % 3) % 3);

    ASSERT_EQ(base64_decode(view(exact(text))), bytes);
    ASSERT_EQ(base64_decode(view(exact(body))), bytes);
  }
  const std::string large = testing::random_bytes(rng, (1 << 20) + 1);
  EXPECT_EQ(base64_decode(base64_encode(large)), large);
}

// The encoder against OpenSSL's at every length around the sizes of its blocks
// and at a post's size, each input in a block of exactly its size, at every
// alignment of its start.
TEST(Base64, EncodesAsOpensslDoes) {
  std::mt19937_64 rng(7);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (const std::size_t n : {1000, 4095, 65536, 524269, 1048576}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    // The 31 spare bytes let the last start, 31, still take n bytes; substr would otherwise cut
    // the input short.
    const std::string bytes = testing::random_bytes(rng, n + 31);
    for (std::size_t start = 0; start < (n < 200 ? 32 : 1); ++start) {
      const std::vector<char> input = exact(std::string_view(bytes).substr(start, n));
      // EVP_EncodeBlock writes a NUL after the text and does not count it in its result, hence the
      // extra byte here and the resize after the call.
      std::string expected(4 * ((n + 2) / 3) + 1, '\0');
      const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                          reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(n));
      expected.resize(static_cast<std::size_t>(written));
      ASSERT_EQ(base64_encode(view(input)), expected) << "from byte " << start;
    }
  }
}

// The decoder reads back what OpenSSL's encoder writes at every length and
// alignment, and refuses a long text with one character outside the alphabet
// wherever it stands, "=" in the body included.
TEST(Base64, DecodesWhatOpensslWritesAndNothingElse) {
  std::mt19937_64 rng(11);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (const std::size_t n : {1000, 4095, 65536, 524269}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string bytes = testing::random_bytes(rng, n);
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         static_cast<int>(n))));
    for (std::size_t start = 0; start < (n < 200 ? 32 : 1); ++start) {
      const std::vector<char> input = exact(std::string_view(std::string(start, 'A') + text).substr(start));
      ASSERT_EQ(base64_decode(view(input)), bytes) << "from byte " << start;
    }
    // Texts of no or one group stop here: the modulus below would be zero for four characters and
    // would wrap around for none.
    if (text.size() < 8) continue;
    // '@', '[', '`' and '{' stand right beside the ranges A-Z and a-z in ASCII, so a range check
    // off by one lets them through.
    for (const char bad : {'=', '-', '_', '.', '\0', '\x80', '\xFF', ' ', '@', '[', '`', '{'}) {
      std::string broken = text;
      // The last group is left alone because "=" there may be valid padding. With eight characters
      // the position is 0 to 3.
      const std::size_t at = static_cast<std::size_t>(rng() % (text.size() - 4));
      broken[at] = bad;
      ASSERT_FALSE(base64_decode(view(exact(broken)))) << "byte " << int(bad) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tolvek::cipher
