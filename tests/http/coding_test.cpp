/*
 * Checks how a header value maps to a content coding and how the decoders behave on good, damaged
 * and hostile bodies. Bodies come from the encoding helpers, and decode() pushes them through a
 * fresh decoder piece by piece, gathering the output, the chunk sizes and the first error in one
 * result. The order is fixed: feed until a piece fails, and finish only when none did. The test of
 * a refusing sink drives the decoder by hand, because the sink inside decode() accepts everything.
 */
#include "http/coding.hpp"

#include "http/coded_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvek::http {
namespace {

using cc = content_coding;

// Identity stays out of this list: make_decoder gives a null pointer for it, which decode() would
// dereference.
constexpr cc coded[] = {cc::gzip, cc::deflate, cc::br, cc::zstd};

// Text that compresses but not to nothing, a few decode chunks long.
std::string sample_text(std::size_t n) {
  // The words are form syntax and field names, so the text repeats enough to compress.
  static constexpr std::string_view words[] = {"post", "name", "content", "tolvek", "&", "=", "%20", "+", "text"};
  std::string out;
  std::uint32_t x = 12345;
  while (out.size() < n) {
    // A linear congruential step from a fixed seed gives the same text on each run. The unsigned
    // arithmetic wraps modulo 2^32, which is well defined.
    x = x * 1103515245U + 12345U;
    // The low bits of such a generator repeat quickly, so the word is picked from the upper half.
    out.append(words[(x >> 16) % std::size(words)]);
    out.push_back(static_cast<char>('a' + (x >> 8) % 26));
  }
  // The last round can overshoot by up to 7 bytes (a 7-letter word plus one letter), so cut back
  // to exactly n.
  out.resize(n);
  return out;
}

// On an error, bytes still holds what the decoder delivered before it failed.
struct decoded {
  std::string bytes;
  std::size_t largest_chunk = 0;
  bool empty_chunk = false;
  std::optional<decode_error> error;
};

// Feeds `in` in pieces of `piece` bytes, then finishes.
decoded decode(cc c, std::string_view in, std::size_t piece) {
  decoded d;
  // There are two layers here: the outer result says whether a decoder could be made, and the
  // value inside is a pointer to it.
  auto dec = make_decoder(c);
  if (!dec) {
    d.error = dec.error();
    return d;
  }
  auto keep = [&d](std::string_view chunk) {
    d.bytes.append(chunk);
    d.largest_chunk = std::max(d.largest_chunk, chunk.size());
    // Sticky: one empty chunk anywhere is enough to set it.
    d.empty_chunk = d.empty_chunk || chunk.empty();
    return true;
  };
  // The piece size must not be 0, or the loop would never advance. An empty input skips the loop,
  // so finish alone judges it.
  for (std::size_t at = 0; at < in.size(); at += piece) {
    if (auto ok = (*dec)->feed(in.substr(at, piece), keep); !ok) {
      d.error = ok.error();
      return d;
    }
  }
  // Only finish can tell that the input stopped too early, since feed cannot know whether more is
  // coming.
  if (auto ok = (*dec)->finish(); !ok) d.error = ok.error();
  return d;
}

TEST(Coding, ForHeader) {
  // Blanks around the value and letter case are ignored, but what remains must be exactly one
  // known name. Lists, parameters and aliases such as x-gzip fall back to identity instead of
  // failing.
  const std::pair<std::string_view, cc> cases[] = {
      {"gzip", cc::gzip},        {" GZIP\t", cc::gzip},          {"Br", cc::br},
      {"zstd", cc::zstd},        {"ZStd ", cc::zstd},            {"deflate", cc::deflate},
      {"identity", cc::identity}, {"", cc::identity},            {"x-gzip", cc::identity},
      {"gzip, br", cc::identity}, {"gzip;q=1", cc::identity},    {"g zip", cc::identity},
      {"brotli", cc::identity},  {"compress", cc::identity},
  };
  for (const auto& [value, coding] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(coding_for_header(value), coding);
  }
}

TEST(Coding, IdentityNeedsNoDecoder) {
  auto dec = make_decoder(cc::identity);
  ASSERT_TRUE(dec);
  // Success with a null pointer, not an error, is how identity is reported.
  EXPECT_EQ(*dec, nullptr);
}

TEST(Coding, RoundTripInAnyPieces) {
  const std::string inputs[] = {"", "content=x&name=y", sample_text(300'000)};
  for (const cc c : coded) {
    for (const auto& input : inputs) {
      const std::string body = test::encode(c, input);
      // Single bytes split every header and trailer, 997 is a prime that keeps out of step with
      // power-of-two buffers, and size + 1 passes the body in one call.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{997}, body.size() + 1}) {
        SCOPED_TRACE(std::string(coding_name(c)) + ", " + std::to_string(input.size()) + " bytes in pieces of " +
                     std::to_string(piece));
        const auto d = decode(c, body, piece);
        ASSERT_FALSE(d.error) << describe(*d.error);
        EXPECT_EQ(d.bytes, input);
        EXPECT_LE(d.largest_chunk, decode_chunk_size);
        EXPECT_FALSE(d.empty_chunk);
      }
    }
  }
}

TEST(Coding, ConcatenatedMembersAndFrames) {
  // These two formats allow several members or frames back to back, which decode as one text. For
  // deflate and brotli, bytes after the end are an error, as the Faults cases show.
  for (const cc c : {cc::gzip, cc::zstd}) {
    SCOPED_TRACE(coding_name(c));
    const std::string body = test::encode(c, "content=a") + test::encode(c, "&name=b");
    const auto d = decode(c, body, body.size());
    ASSERT_FALSE(d.error) << describe(*d.error);
    EXPECT_EQ(d.bytes, "content=a&name=b");
  }
}

struct fault_case {
  std::string label;
  cc coding;
  std::string body;
  decode_fault fault;
};

TEST(Coding, Faults) {
  const std::string text = sample_text(5000);
  std::vector<fault_case> cases;
  // An empty body counts as truncated too: even empty content has a coded form that is not empty.
  for (const cc c : coded) {
    const std::string name(coding_name(c));
    const std::string whole = test::encode(c, text);
    cases.push_back({name + " empty", c, "", decode_fault::truncated});
    cases.push_back({name + " cut short", c, whole.substr(0, whole.size() - 1), decode_fault::truncated});
    cases.push_back({name + " cut in half", c, whole.substr(0, whole.size() / 2), decode_fault::truncated});
  }
  // Brotli has no magic number to fail on, so it gets bytes of its own below.
  cases.push_back({"gzip not coded", cc::gzip, "content=x&name=y", decode_fault::corrupt});
  cases.push_back({"deflate not coded", cc::deflate, "content=x&name=y", decode_fault::corrupt});
  cases.push_back({"zstd not coded", cc::zstd, "content=x&name=y", decode_fault::corrupt});
  // The first byte asks for a reserved window size.
  cases.push_back({"brotli reserved window", cc::br, "\x11\xFF\xFF\xFF", decode_fault::corrupt});
  cases.push_back({"gzip for deflate", cc::deflate, test::encode(cc::gzip, text), decode_fault::corrupt});
  cases.push_back({"deflate for gzip", cc::gzip, test::encode(cc::deflate, text), decode_fault::corrupt});

  std::string flipped = test::encode(cc::gzip, text);
  // XOR with a nonzero value is certain to change the byte. Whether the compressed data breaks or
  // only the checksum disagrees, the fault is the same.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  cases.push_back({"gzip byte flipped", cc::gzip, flipped, decode_fault::corrupt});
  std::string bad_check = test::encode(cc::deflate, text);
  // The last byte belongs to the checksum, so the text itself still decodes and only the final
  // comparison fails.
  bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
  cases.push_back({"deflate checksum", cc::deflate, bad_check, decode_fault::corrupt});

  // After a complete gzip or zstd body, more bytes are read as the next member or frame, so
  // garbage there is corrupt, not trailing_data.
  cases.push_back({"deflate then more", cc::deflate, test::encode(cc::deflate, text) + "x", decode_fault::trailing_data});
  cases.push_back({"brotli then more", cc::br, test::encode(cc::br, text) + "x", decode_fault::trailing_data});
  cases.push_back({"gzip then garbage", cc::gzip, test::encode(cc::gzip, text) + "garbage!", decode_fault::corrupt});
  cases.push_back({"zstd then garbage", cc::zstd, test::encode(cc::zstd, text) + "garbage!", decode_fault::corrupt});
  cases.push_back({"zstd 16 MiB window", cc::zstd, test::zstd_with_window(text, 24), decode_fault::window_too_large});

  for (const auto& c : cases) {
    // The + 1 keeps the piece size above 0 for the empty bodies.
    for (const std::size_t piece : {std::size_t{1}, c.body.size() + 1}) {
      SCOPED_TRACE(c.label + " in pieces of " + std::to_string(piece));
      const auto d = decode(c.coding, c.body, piece);
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->coding, c.coding);
      EXPECT_EQ(d.error->fault, c.fault) << describe(*d.error);
    }
  }
}

TEST(Coding, LargestAllowedZstdWindowDecodes) {
  const std::string text = sample_text(5000);
  // The accepting side of the window limit; the Faults case with window log 24 (2^24 bytes, 16
  // MiB) is on the refusing side.
  const auto d = decode(cc::zstd, test::zstd_with_window(text, zstd_window_log_max), 4096);
  ASSERT_FALSE(d.error) << describe(*d.error);
  EXPECT_EQ(d.bytes, text);
}

// A sink that refuses past a cap must stop the decoder at once, so a small body
// that expands enormously is never expanded in full.
TEST(Coding, StopsWhenTheSinkRefuses) {
  constexpr std::size_t cap = 1'000'000;
  const std::string block(1 << 16, '\0');
  for (const cc c : coded) {
    SCOPED_TRACE(coding_name(c));
    // 160 blocks of 65,536 bytes make 10,485,760, over ten times the cap.
    const std::string bomb = test::encode(c, block, 160);  // 10 MiB of zeros
    ASSERT_LT(bomb.size(), 200'000U);
    auto dec = make_decoder(c);
    ASSERT_TRUE(dec);
    std::size_t delivered = 0;
    std::size_t calls_after_refusal = 0;
    bool refused = false;
    auto capped = [&](std::string_view chunk) {
      // Counted before refused is updated, so the call that crosses the cap is not itself a call
      // after refusal.
      if (refused) ++calls_after_refusal;
      delivered += chunk.size();
      refused = delivered > cap;
      return !refused;
    };
    // A refusing sink is not a decode error: feed still reports success, so a caller must remember
    // the refusal itself.
    ASSERT_TRUE((*dec)->feed(bomb, capped));
    EXPECT_TRUE(refused);
    EXPECT_EQ(calls_after_refusal, 0U);
    // The chunk that crosses the cap has already been counted, hence the allowance of one chunk.
    EXPECT_LE(delivered, cap + decode_chunk_size);
  }
}

}  // namespace
}  // namespace tolvek::http
