#include "store/detail/scan.hpp"

#include "store/detail/whole_reads.hpp"
#include "store/post.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tolvek::store {
namespace {

using detail::scan_kernel;

bool is_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c > 0x7F; }

// The bitmap as the definition of a stop gives it, byte by byte, with the bit
// just past the end set.
std::vector<std::uint64_t> expected_words(const std::string& text) {
  std::vector<std::uint64_t> words(text.size() / 64 + 1, 0);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_stop(static_cast<unsigned char>(text[i]))) {
      words[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return words;
}

// Texts that put stops, long runs without any, and valid and broken UTF-8 at
// every kind of place with regard to the kernels' 64-byte words and 256-byte
// units: at their edges, across them, in the last partial unit and at the end.
std::vector<std::string> texts() {
  std::vector<std::string> out{"", "\"", "a", std::string(64, 'a'), std::string(255, 'b') + "\\",
                               std::string(256, 'c'), std::string(257, 'd') + "\n", std::string(1000, 'e')};
  const std::vector<std::string> pieces{
      "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",  // valid
      "\xc3", "\xa9", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",  // not
      "\"", "\\", "\n", "\r", "\t", "\x1f", "\x7f", " ", "/", "!", "]", "[", "\x20"};
  for (const std::size_t length : {63u, 64u, 65u, 254u, 255u, 256u, 257u, 511u, 512u, 700u}) {
    for (std::size_t at : {std::size_t{0}, length / 2, length - 2, length - 1}) {
      for (const auto& piece : pieces) {
        std::string text(length, 'x');
        text.replace(at, std::min(piece.size(), length - at), piece.substr(0, length - at));
        out.push_back(text);
      }
    }
  }
  std::mt19937_64 rng(17);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const auto length = rng() % 1200;
    // Mostly plain text, with now and then any byte at all.
    for (std::uint64_t k = 0; k < length; ++k) {
      text.push_back(rng() % 40 == 0 ? static_cast<char>(rng()) : static_cast<char>('A' + rng() % 26));
    }
    out.push_back(text);
  }
  return out;
}

// The kernel is read from a buffer with 64 readable bytes past the text, which
// hold bytes that are stops and not UTF-8, so that a kernel that looks past the
// end shows it.
std::string padded(const std::string& text) { return text + std::string(64, '\xff'); }

TEST(StopMap, EveryKernelMarksTheStopsAndJudgesUtf8AsTheDefinitionsDo) {
  ASSERT_GE(detail::supported_scan_kernels().size(), 1u);
  EXPECT_EQ(detail::supported_scan_kernels().front(), scan_kernel::plain);
  for (const auto& text : texts()) {
    const std::string buffer = padded(text);
    const bool utf8 = simdjson::validate_utf8(text.data(), text.size());
    const auto want = expected_words(text);
    for (const scan_kernel k : detail::supported_scan_kernels()) {
      SCOPED_TRACE(std::string(detail::name_of(k)) + " on " + std::to_string(text.size()) + " bytes");
      detail::stop_map stops;
      EXPECT_EQ(stops.scan(buffer.data(), text.size(), k), utf8);
      const auto got = stops.words();
      EXPECT_EQ(std::vector<std::uint64_t>(got.begin(), got.end()), want);
    }
  }
}

TEST(StopMap, NextFindsTheFirstStopFromAnyPlace) {
  // Stops far apart and close together, so that next() crosses from one word to
  // the next, runs over many empty words and ends at the marked end.
  std::string text;
  for (const std::size_t gap : {0u, 1u, 62u, 63u, 64u, 65u, 200u, 255u, 256u, 300u, 1000u}) {
    text += std::string(gap, 'q') + "\"";
  }
  for (const std::size_t tail : {0u, 1u, 63u, 64u, 130u}) {
    const std::string t = text + std::string(tail, 'q');
    const std::string buffer = padded(t);
    detail::stop_map stops;
    ASSERT_TRUE(stops.scan(buffer.data(), t.size()));
    const char* const end = buffer.data() + t.size();
    const char* want = end;
    for (const char* p = end;; --p) {
      if (p < end && *p == '"') {
        want = p;
      }
      ASSERT_EQ(stops.next(p), want) << "from offset " << (p - buffer.data()) << " of " << t.size();
      if (p == buffer.data()) {
        break;
      }
    }
  }
}

// The lines of the bench's and the tests' kind, in the writer's form and in
// others, with names that carry escapes and characters beyond ASCII.
std::string mixed_store() {
  std::string text;
  std::mt19937_64 rng(5);
  const std::vector<std::string> names{"Ann", "", "J\xc3\xa9r\xc3\xb4me", "\xe6\x97\xa5\xe6\x9c\xac", "a\"b\\c\nd\te\x1b",
                                       std::string(300, 'n') + "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 400; ++i) {
    append_line(text, EncryptedPost{names[rng() % names.size()], std::string(rng() % 2000, 'Q') + "==",
                                    "05/03/2024@14:07:09", rng()});
    if (i % 37 == 0) {
      text += R"({ "id" : 7, "date":"d", "crypt":"c", "name":"\u00e9\ud83d\ude00"})" "\r\n";
    }
  }
  return text;
}

TEST(StopMap, EveryKernelGivesThePassTheSameRecordsAndFaults) {
  const std::string good = mixed_store();
  const std::string bad_utf8 = good + "{\"name\":\"\xe6\x97\",\"crypt\":\"\",\"date\":\"\",\"id\":1}\n" + good;
  const std::string bad_line = good + "{\"name\":\"x\"}\n";
  const scan_kernel best = detail::active_scan_kernel();
  const auto expected_good = detail::load_text(good, {detail::read_path::general_only});
  ASSERT_TRUE(expected_good) << expected_good.error().description;
  for (const scan_kernel k : detail::supported_scan_kernels()) {
    SCOPED_TRACE(detail::name_of(k));
    ASSERT_TRUE(detail::use_scan_kernel(k));
    for (const std::size_t block : {detail::default_block_size, std::size_t{300}}) {
      const auto got = detail::load_text(good, {detail::read_path::fast_when_possible, block});
      ASSERT_TRUE(got) << got.error().description;
      EXPECT_EQ(got->records, expected_good->records);
      EXPECT_EQ(got->table, expected_good->table);
      const auto utf8 = detail::load_text(bad_utf8, {detail::read_path::fast_when_possible, block});
      ASSERT_FALSE(utf8);
      EXPECT_EQ(utf8.error().description,
                "line " + std::to_string(expected_good->records.size() + 1) + ": not valid UTF-8");
      const auto line = detail::load_text(bad_line, {detail::read_path::fast_when_possible, block});
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().line, expected_good->records.size() + 1);
    }
  }
  ASSERT_TRUE(detail::use_scan_kernel(best));
}

}  // namespace
}  // namespace tolvek::store
