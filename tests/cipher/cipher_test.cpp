/*
 * Tests `encrypt` and `decrypt` against fixed answers, by round trips and with stored texts that
 * must be refused. Some bad texts come from editing or re-encoding Base64; others come from
 * seal_blocks, which encrypts chosen bytes under the password's key and so carries odd padding or
 * invalid UTF-8 as far as the later checks in `decrypt`. Refusals go through expect_fails, which
 * wants the same description whatever the cause.
 */
#include "cipher/cipher.hpp"

#include "cipher/base64.hpp"
#include "cipher/helpers.hpp"
#include "cipher/primitives.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tolvek::cipher {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::seal_blocks;

constexpr std::string_view password = "q7XvS4pRp8NxA2tEp2QhL3aNh9StS6cR9mT5oViUgXgDb5PuTwChEmCzSrJqOeKi";

// A failed ASSERT returns from this helper only, which keeps error() from being read on a result
// that holds a text; the calling test goes on with its next case. Callers set SCOPED_TRACE so that
// a failure names its case.
void expect_fails(std::string_view stored, std::string_view pw) {
  const auto text = decrypt(stored, pw);
  ASSERT_FALSE(text.has_value()) << "decrypted to " << text->size() << " bytes";
  EXPECT_EQ(text.error().description, "Could not decrypt");
}

// Computed once with `openssl enc -aes-256-cbc -base64 -A -in textfile
// -iv 00000000000000000000000000000000 -K <key>`, the key being the hex that
// `openssl dgst -sha256 -r pwfile` printed for the password.
TEST(Cipher, KnownAnswers) {
  struct vector {
    std::string_view text, password, stored;
  };
  // The split literal in the last row is needed: a hex escape takes as many hex digits as follow,
  // so "\x9f" would swallow the 'e'.
  constexpr vector vectors[] = {
      {"", "password", "e9b/RYZalRlH6WjHG1GvVt=="},
      {"hello", "password", "ae8puNE+MbLHRZ+PRmRMVC=="},
      {"short text", "", "kPhFYUU1g5yk0ldt6c5jqw=="},
      {"0123456789abcdef", "Tr0ub4dor3xK9mQ2pLw7vN5sR8tY1uZ4aB6cD0eF2gH3jK5mN7pQ9rS1tV3wX5yZ7",
       "ibJE7v+itPUGKXlotWfs/UfT4bQMDeMrSrJxxUFWwIE="},
      {"Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x8c\x8d", "p\xc3\xa4ssw\xc3\xb6rd",
       "8DQwaCgpgFJfGU8mC2/6gkixmSgyvi/H8TTrgoKV/vY="},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.stored);
    EXPECT_EQ(encrypt(v.text, v.password), v.stored);
    EXPECT_EQ(decrypt(v.stored, v.password), std::string(v.text));
  }
}

TEST(Cipher, BlockCountsFollowTheLengthInBytes) {
  struct sized {
    std::string text;
    std::size_t blocks, stored_size;
  };
  const std::string euro = "\xe2\x82\xac";
  const std::string e_acute = "\xc3\xa9";
  // Padding is at least one byte, so a text that fills its last block gets another: 15 bytes take
  // one block, 16 take two. Base64 then makes 24 characters of 16 bytes, 44 of 32 and 64 of 48.
  // For 1000 bytes that is 63 blocks, 1008 bytes and 1344 characters.
  const sized cases[] = {
      {"", 1, 24},
      {"a", 1, 24},
      {std::string(15, 'x'), 1, 24},
      {std::string(16, 'x'), 2, 44},
      {std::string(17, 'x'), 2, 44},
      {std::string(31, 'x'), 2, 44},
      {std::string(32, 'x'), 3, 64},
      {euro + euro + euro + euro + euro, 1, 24},  // 5 characters, 15 bytes
      {e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute, 2, 44},  // 16 bytes
      {std::string(1000, 'x'), 63, 4 * ((63 * 16 + 2) / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string stored = encrypt(c.text, password);
    EXPECT_EQ(stored.size(), c.stored_size);
    const auto data = base64_decode(stored);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size(), 16 * c.blocks);
    EXPECT_EQ(decrypt(stored, password), c.text);
  }
  EXPECT_TRUE(encrypt("", password).ends_with("=="));
}

// A random salt or IV in `encrypt` would make this fail, as it would the fixed texts in
// KnownAnswers.
TEST(Cipher, SameInputsGiveTheSameStoredText) {
  const std::string text = "the same text, twice \xe2\x9c\x93";
  EXPECT_EQ(encrypt(text, password), encrypt(text, password));
}

TEST(Cipher, PasswordsAreTakenByteForByte) {
  struct pair {
    std::string_view a, b, why;
  };
  // Any trimming, case folding or Unicode normalization of passwords would make a pair here equal.
  // The last pair looks alike on screen but is 5 bytes against 6.
  constexpr pair pairs[] = {
      {"secret", "secret ", "a trailing space"},
      {"secret", " secret", "a leading space"},
      {"Secret", "secret", "letter case"},
      {"SECRET", "secret", "letter case throughout"},
      {"", " ", "empty against one space"},
      {"caf\xc3\xa9", "cafe\xcc\x81", "two Unicode forms of the same word"},
  };
  const std::string text = "a text long enough to span several blocks of cipher data";
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.why);
    const std::string stored = encrypt(text, p.a);
    EXPECT_NE(stored, encrypt(text, p.b));
    expect_fails(stored, p.b);
    EXPECT_EQ(decrypt(stored, p.a), text);
  }
}

TEST(Cipher, RefusesDataThatIsNotWholeBlocks) {
  std::mt19937_64 rng(7);
  // Empty text is valid Base64 for zero bytes, and zero is a multiple of 16, so a block-size test
  // alone would let it through. It must fail because even an empty text encrypts to one block.
  expect_fails("", password);
  for (std::size_t n : {1, 2, 3, 15, 17, 31, 33, 47}) {
    SCOPED_TRACE(n);
    expect_fails(base64_encode(testing::random_bytes(rng, n)), password);
  }
}

TEST(Cipher, RefusesWhitespaceAnywhere) {
  const std::string stored = encrypt("sixteen bytes!!!", password);
  ASSERT_EQ(stored.size(), 44u);
  for (std::string_view space : {" "sv, "\n"sv, "\r\n"sv, "\t"sv}) {
    // The bound is inclusive so that the space also goes after the last character: 45 places for
    // 44 characters.
    for (std::size_t at = 0; at <= stored.size(); ++at) {
      SCOPED_TRACE(at);
      std::string spaced = stored;
      spaced.insert(at, space);
      expect_fails(spaced, password);
    }
  }
}

TEST(Cipher, DecryptsWithoutTrailingPadding) {
  // 5 bytes -> 16 bytes of cipher data -> two "="; 17 -> 32 -> one "=".
  for (std::string_view text : {"hello"sv, "seventeen bytes!!"sv}) {
    SCOPED_TRACE(text);
    const std::string stored = encrypt(text, password);
    // Makes sure that there is padding to strip; otherwise the checks below would only repeat a
    // plain round trip.
    ASSERT_TRUE(stored.ends_with('='));
    std::string bare = stored;
    while (bare.ends_with('=')) bare.pop_back();
    EXPECT_EQ(decrypt(bare, password), std::string(text));
    // For "hello" this leaves one of two padding characters, 23 of 24; for the second text it
    // equals `bare`, at 43 characters.
    EXPECT_EQ(decrypt(stored.substr(0, stored.size() - 1), password), std::string(text));
  }
}

TEST(Cipher, PaddingCheck) {
  struct padded {
    std::string data;  // whole blocks, as they come out of AES
    std::optional<std::string> text;
    std::string_view why;
  };
  // The last byte gives the padding length n, which may run from 1 to the size of the whole data,
  // not just to 16, and the last n bytes must all equal n. So twenty bytes of 0x14 after "hello
  // world!" are removed, while 0x21 (33) in 32 bytes is refused. With 0x1a (26) after "hello!X",
  // the 26th byte from the end is the 'X', so that fails too.
  const padded cases[] = {
      {"fifteen bytes!!\x01", "fifteen bytes!!", "one byte of padding"},
      {std::string(16, '\x10'), "", "a whole block of padding"},
      {"hello world!" + std::string(20, '\x14'), "hello world!", "consistent padding of 20, above the block size"},
      {std::string(32, '\x20'), "", "padding that spans the whole data"},
      {std::string(48, '\x30'), "", "padding of 48 over three blocks"},
      {"fifteen bytes!!\x00"s, std::nullopt, "padding value 0"},
      {std::string(16, '\x11'), std::nullopt, "padding value longer than the data"},
      {std::string(32, '\x21'), std::nullopt, "padding value one past two blocks"},
      {"hello world!\x04\x04\x03\x04", std::nullopt, "one padding byte differs"},
      {"hello world\x05\x04\x04\x04\x04", "hello world\x05", "the byte before the padding stays in the text"},
      {"hello!X" + std::string(25, '\x1a'), std::nullopt, "padding of 26 broken inside the first block"},
      {"fifteen bytes!!\xff", std::nullopt, "padding value 255 in a single block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // seal_blocks adds no padding of its own, so `decrypt` meets exactly the bytes of the row.
    const std::string stored = seal_blocks(c.data, password);
    if (c.text) {
      EXPECT_EQ(decrypt(stored, password), *c.text);
    } else {
      expect_fails(stored, password);
    }
  }
}

TEST(Cipher, DecryptedTextMustBeUtf8) {
  struct bytes {
    std::string_view text, why;
    bool valid;
  };
  // Valid and invalid rows sit on both sides of each limit, such as U+D7FF and U+D800, or U+10FFFF
  // and U+110000.
  constexpr bytes cases[] = {
      {"", "the empty text", true},
      {"\0"sv, "a NUL byte", true},
      {"\x7f", "U+007F, last one-byte form", true},
      {"\xc2\x80", "U+0080, first two-byte form", true},
      {"\xdf\xbf", "U+07FF, last two-byte form", true},
      {"\xe0\xa0\x80", "U+0800, first three-byte form", true},
      {"\xed\x9f\xbf", "U+D7FF, just below the surrogates", true},
      {"\xee\x80\x80", "U+E000, just above the surrogates", true},
      {"\xef\xbf\xbf", "U+FFFF", true},
      {"\xef\xbb\xbf", "a byte order mark", true},
      {"\xf0\x90\x80\x80", "U+10000, first four-byte form", true},
      {"\xf4\x8f\xbf\xbf", "U+10FFFF, the last scalar value", true},
      {"\xc0\x80", "overlong NUL", false},
      {"\xc1\xbf", "overlong U+007F", false},
      {"\xe0\x9f\xbf", "overlong U+07FF", false},
      {"\xf0\x8f\xbf\xbf", "overlong U+FFFF", false},
      {"\xed\xa0\x80", "U+D800, first surrogate", false},
      {"\xed\xbf\xbf", "U+DFFF, last surrogate", false},
      {"\xed\xa0\xbd\xed\xb8\x80", "a surrogate pair spelled out", false},
      {"\xf4\x90\x80\x80", "U+110000, above the last scalar value", false},
      {"\xf5\x80\x80\x80", "lead byte F5", false},
      {"\xff", "byte FF", false},
      {"\x80", "a lone continuation byte", false},
      {"abc\xe2\x82", "a three-byte form cut short at the end", false},
      {"\xf0\x9f\x8c", "a four-byte form cut short", false},
      {"\xc3" "a", "a two-byte form interrupted", false},
      {"\xe2\x82\xac\x80", "a continuation byte too many", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The padding is well formed here, so a refusal has to come from the UTF-8 check.
    const std::string stored = seal_blocks(detail::pkcs7_pad(c.text), password);
    if (c.valid) {
      EXPECT_EQ(decrypt(stored, password), std::string(c.text));
    } else {
      expect_fails(stored, password);
    }
  }
}

// The validator works on wide chunks; a fault must be found wherever it lies.
TEST(Cipher, Utf8FaultsAreFoundAtAnyOffset) {
  const std::string clean = std::string(200, 'a');
  // 7 shares no factor with 16, so the 29 offsets from 0 to 196 reach each position within a
  // 16-byte chunk.
  for (std::size_t at = 0; at <= clean.size(); at += 7) {
    SCOPED_TRACE(at);
    std::string text = clean;
    text.insert(at, "\xed\xa0\x80");
    expect_fails(seal_blocks(detail::pkcs7_pad(text), password), password);
  }
  // Here no byte is wrong in itself: the three-byte form just lacks its last byte, which shows
  // only when the text ends.
  std::string cut = clean + "\xe2\x82";
  expect_fails(seal_blocks(detail::pkcs7_pad(cut), password), password);
}

// A wrong key yields bytes that look random, and about one time in 256 the last is 0x01 and passes
// as padding. Over 600 tries a few such cases are to be expected, and then the UTF-8 check has to
// refuse the text.
TEST(Cipher, WrongPasswordsFail) {
  std::mt19937_64 rng(424242);
  std::uniform_int_distribution<std::size_t> length(0, 80);
  const std::string texts[] = {"hi", "a post of moderate length, some sixty bytes or so in all...."};
  for (const std::string& text : texts) {
    const std::string stored = encrypt(text, password);
    for (int i = 0; i < 300; ++i) {
      std::string other = testing::random_bytes(rng, length(rng));
      // A draw equal to the real password would decrypt, so it is skipped.
      if (other == password) continue;
      SCOPED_TRACE(i);
      expect_fails(stored, other);
    }
  }
}

TEST(Cipher, RandomRoundTrips) {
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<std::size_t> count(0, 120);
  std::uniform_int_distribution<std::size_t> pw_length(0, 100);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    // The count is in code points of one to four bytes, so the text can reach 480 bytes. It has to
    // be valid UTF-8 to come back from `decrypt`, whereas the password may be any bytes, or none.
    const std::string text = testing::random_utf8(rng, count(rng));
    const std::string pw = testing::random_bytes(rng, pw_length(rng));
    const std::string stored = encrypt(text, pw);
    // Size from the byte length: 16 bytes give 16 / 16 + 1 = 2 blocks, and 4 * ((32 + 2) / 3) = 44
    // characters.
    ASSERT_EQ(stored.size(), 4 * ((16 * (text.size() / 16 + 1) + 2) / 3));
    ASSERT_EQ(decrypt(stored, pw), text);
  }
  const std::string large = testing::random_utf8(rng, 300'000);
  EXPECT_EQ(decrypt(encrypt(large, password), password), large);
}

}  // namespace
}  // namespace tolvek::cipher
