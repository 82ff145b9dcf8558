/*
 * Checks the writer of store lines, first against bytes written out by hand and then by reading
 * its output back. The first test appends one record at a time and compares the exact text. The
 * second builds one text from 2000 random records and loads it with each reading path and block
 * size, expecting equal records in the same order. It then walks the same text line by line with
 * the fast reader alone, since a load that compares equal does not show which path took a line.
 */
#include "store/post.hpp"

#include "store/detail/store_pass.hpp"
#include "store/detail/whole_reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::store {
namespace {

using namespace std::string_literals;

struct writer_case {
  const char* what;
  EncryptedPost post;
  std::string line;
};

TEST(AppendLine, WritesTheExactBytes) {
  const std::string date = "05/03/2024@14:07:09";
  // The expected lines are raw literals, where a backslash stands for itself, so the closing line
  // feed has to come from an ordinary literal joined on after each.
  const std::vector<writer_case> cases{
      {"plain", {"Ann", "QUJD", date, 42}, R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})" "\n"},
      {"empty texts", {"", "", "", 7}, R"({"name":"","crypt":"","date":"","id":7})" "\n"},
      {"quote backslash lf tab", {"a\"b\\c\nd\te", "", "", 1}, R"({"name":"a\"b\\c\nd\te","crypt":"","date":"","id":1})" "\n"},
      {"short escapes", {"\b\f\r", "", "", 1}, R"({"name":"\b\f\r","crypt":"","date":"","id":1})" "\n"},
      {"other controls in lower-case hex", {"\x1b\x01\x1f"s + '\0', "", "", 1},
       R"({"name":"\u001b\u0001\u001f\u0000","crypt":"","date":"","id":1})" "\n"},
      {"solidus and DEL stay raw", {"a/b\x7f", "", "", 1}, "{\"name\":\"a/b\x7f\",\"crypt\":\"\",\"date\":\"\",\"id\":1}\n"},
      {"beyond ASCII stays raw UTF-8", {"\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8", "", "", 1},
       "{\"name\":\"\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\",\"crypt\":\"\",\"date\":\"\",\"id\":1}\n"},
      {"base64 crypt untouched", {"", "ab+/cd==", "", 1}, R"({"name":"","crypt":"ab+/cd==","date":"","id":1})" "\n"},
      {"every field is escaped", {"", "\"", "<\\>", 1}, R"({"name":"","crypt":"\"","date":"<\\>","id":1})" "\n"},
      {"id zero", {"", "", "", 0}, R"({"name":"","crypt":"","date":"","id":0})" "\n"},
      {"id max", {"", "", "", UINT64_MAX}, R"({"name":"","crypt":"","date":"","id":18446744073709551615})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Text already in the string shows that the writer appends and leaves earlier bytes alone.
    std::string out = "kept";
    append_line(out, c.post);
    EXPECT_EQ(out, "kept" + c.line);
  }
}

// Names made of the bytes most likely to trip the writer or a reader: every
// control character, quotes, backslashes, solidus, DEL and UTF-8 of 2 to 4 bytes.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    for (int c = 0; c < 0x20; ++c) {
      // The count-and-character form keeps the NUL of the first round as a one-byte string; built
      // from a C string it would be empty.
      p.emplace_back(1, static_cast<char>(c));
    }
    for (const char* s : {"\"", "\\", "/", "\x7f", "a", "Z", " ", "u", "\\u", "\xc3\xa9", "\xe2\x82\xac",
                          "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
      p.emplace_back(s);
    }
    return p;
  }();
  std::string text;
  // Gives 0 to 39 pieces, so empty texts occur too.
  const auto length = rng() % 40;
  for (std::uint64_t i = 0; i < length; ++i) {
    text += pieces[rng() % pieces.size()];
  }
  return text;
}

TEST(AppendLine, EveryLineReadsBackAsTheSameRecordOnBothPaths) {
  // The fixed seed gives the same records on every run, and the braced list below draws its values
  // from left to right.
  std::mt19937_64 rng(20240305);
  std::vector<EncryptedPost> posts;
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    // Every third id spans the full 64 bits; the others stay below 1000, for short digit runs.
    const std::uint64_t id = i % 3 == 0 ? rng() : rng() % 1000;
    posts.push_back({random_text(rng), random_text(rng), random_text(rng), id});
    append_line(text, posts.back());
  }
  for (const auto path : {detail::read_path::fast_when_possible, detail::read_path::general_only}) {
    // Small blocks cut the text at every kind of place within a line.
    for (const std::size_t block : {detail::default_block_size, std::size_t{97}}) {
      auto loaded = detail::load_text(text, {path, block});
      ASSERT_TRUE(loaded) << loaded.error().description;
      EXPECT_EQ(loaded->records, posts);
    }
  }
  // The writer's lines are exactly what the fast path is for: it must take every
  // one of them, or the store is read the slow way.
  auto padded = detail::padded_text::copy_of(text);
  detail::line_reader reader;
  detail::line_record record;
  detail::stop_map stops;
  // The scan fills the stops that each fast read below is given, so it has to come first.
  ASSERT_TRUE(stops.scan(padded.data(), padded.size()));
  const char* p = padded.data();
  for (const auto& post : posts) {
    const char* next = reader.read_fast(p, padded.end(), stops, record);
    ASSERT_NE(next, nullptr) << "line of record " << (&post - posts.data());
    EXPECT_EQ(record.post.to_post(), post);
    // Each read starts where the last one ended, so a wrong end shows up in the next record or in
    // the final check.
    p = next;
  }
  EXPECT_EQ(p, padded.end());
}

}  // namespace
}  // namespace tolvek::store
