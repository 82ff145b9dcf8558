#include "store/detail/scan.hpp"
#include "store/detail/store_pass.hpp"
#include "store/detail/whole_reads.hpp"

#include "store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::store {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string date = "05/03/2024@14:07:09";
const EncryptedPost ann{"Ann", "QUJD", date, 42};
// Another record in the writer's form, put before or after each case.
const std::string neighbour = R"({"name":"Bo","crypt":"WFla","date":"06/03/2024@10:00:00","id":7})";
const EncryptedPost bo{"Bo", "WFla", "06/03/2024@10:00:00", 7};

struct line_case {
  const char* what;
  std::string line;
  std::optional<EncryptedPost> record;  // the record read, or nothing when refused
  std::string fault = {};               // part of the description of a refused line
};

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

std::vector<line_case> cases() {
  const std::string tail = R"("crypt":"QUJD","date":"05/03/2024@14:07:09","id":42)";
  const std::string body = R"("name":"Ann",)" + tail;
  return {
      // Accepted.
      {"writer's form", "{" + body + "}", ann},
      {"members in another order", R"({"id":42,"date":"05/03/2024@14:07:09","crypt":"QUJD","name":"Ann"})", ann},
      {"spaces around colons and commas", R"({ "name" : "Ann" , "crypt" :"QUJD",  "date": "05/03/2024@14:07:09" ,"id" : 42 })", ann},
      {"white space around the value", " \t{" + body + "}\t \r", ann},
      {"extra member with nested values", R"({"x":{"a":[1,-2.5e3,{"b":null}],"c":true,"d":false,"e":""},)" + body + "}", ann},
      {"extra members holding numbers simdjson cannot hold",
       R"({"big":99999999999999999999999,"huge":1e999,"neg":-0,)" + body + "}", ann},
      {"extra member repeated", R"({"x":1,"x":2,)" + body + "}", ann},
      {"keys differ in letter case", R"({"Name":"no","ID":"no",)" + body + "}", ann},
      {"escaped key", R"({"n\u0061me":"Ann",)" + tail + "}", ann},
      {"array form", R"(["Ann","QUJD","05/03/2024@14:07:09",42])", ann},
      {"array form with spaces", R"([ "Ann" , "QUJD" , "05/03/2024@14:07:09" , 42 ])", ann},
      {"writer's escapes", R"({"name":"q\"b\\s\n\t\b\f\r\u001b\u0000/","crypt":"","date":"","id":0})",
       EncryptedPost{"q\"b\\s\n\t\b\f\r\x1b"s + '\0' + "/", "", "", 0}},
      {"other escapes", R"({"name":"\/\u0041\u001B\u00e9\ud83d\ude00","crypt":"","date":"","id":0})",
       EncryptedPost{"/A\x1b\xc3\xa9\xf0\x9f\x98\x80", "", "", 0}},
      {"raw UTF-8 and DEL", "{\"name\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\xe2\x80\xa8\"," + tail + "}",
       EncryptedPost{"\xc3\xa9\xf0\x9f\x98\x80\x7f\xe2\x80\xa8", "QUJD", date, 42}},
      {"id max", R"({"name":"","crypt":"","date":"","id":18446744073709551615})", EncryptedPost{"", "", "", UINT64_MAX}},
      {"id of twenty digits", R"({"name":"","crypt":"","date":"","id":10000000000000000000})",
       EncryptedPost{"", "", "", 10000000000000000000ULL}},
      {"writer's form but a space at the end", "{" + body + "} ", ann},
      {"nesting in a skipped member", R"({"x":)" + nested(500) + "," + body + "}", ann},

      // Refused: the line as a whole.
      {"empty line", "", {}, "empty line"},
      {"spaces only", "   ", {}, "white space only"},
      {"tab only", "\t", {}, "white space only"},
      {"byte order mark", "\xEF\xBB\xBF{" + body + "}", {}, "byte order mark"},
      {"string", R"("Ann")", {}, "invalid type: string, expected struct EncryptedPost"},
      {"number", "42", {}, "invalid type: number, expected struct EncryptedPost"},
      {"null", "null", {}, "invalid type: null, expected struct EncryptedPost"},
      {"two values", "{" + body + "}{}", {}, "trailing characters"},
      {"closing bracket too many", "{" + body + "}}", {}, "trailing characters"},
      {"letter after the value", "{" + body + "} x", {}, "not valid JSON"},
      {"NUL after the value", "{" + body + "}" + "\0"s, {}, "not valid JSON"},
      {"form feed as white space", "{" + body + "}\f", {}, "not valid JSON"},
      {"vertical tab as white space", "\v{" + body + "}", {}, "not valid JSON"},
      {"no-break space as white space", "{" + body + "}\xc2\xa0", {}, "not valid JSON"},
      {"unterminated", R"({"name":"Ann")", {}, "not valid JSON"},
      {"trailing comma", "{" + body + ",}", {}, "not valid JSON"},
      {"single quotes", "{'name':'Ann'," + tail + "}", {}, "not valid JSON"},
      {"comment", "{/* c */" + body + "}", {}, "not valid JSON"},
      {"raw tab inside a string", "{\"name\":\"A\tnn\"," + tail + "}", {}, "not valid JSON"},
      {"raw CR inside a string", "{\"name\":\"A\rnn\"," + tail + "}", {}, "not valid JSON"},
      {"lone surrogate", R"({"name":"\ud800",)" + tail + "}", {}, "not valid JSON"},
      {"unknown escape", R"({"name":"\x41",)" + tail + "}", {}, "not valid JSON"},
      {"bad atom in a skipped member", R"({"x":[1,2,tru],)" + body + "}", {}, "not valid JSON"},
      {"missing comma in a skipped member", R"({"x":[1 2],)" + body + "}", {}, "not valid JSON"},
      {"leading zero in a skipped member", R"({"x":01,)" + body + "}", {}, "not valid JSON"},
      {"bad null in a skipped member", R"({"x":nul,)" + body + "}", {}, "not valid JSON"},
      {"missing colon in a skipped object", R"({"x":{"a" 1},)" + body + "}", {}, "not valid JSON"},
      {"nesting too deep in a skipped member", R"({"x":)" + nested(2000) + "," + body + "}", {}, "not valid JSON"},

      // Refused: the record's members.
      {"missing id", R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09"})", {}, "missing field `id`"},
      {"missing name", "{" + tail + "}", {}, "missing field `name`"},
      {"name twice", R"({"name":"Ann",)" + body + "}", {}, "duplicate field `name`"},
      {"name twice, once escaped", R"({"name":"Ann","n\u0061me":"Ann",)" + tail + "}", {}, "duplicate field `name`"},
      {"id twice", "{" + body + R"(,"id":42})", {}, "duplicate field `id`"},
      {"null name", R"({"name":null,)" + tail + "}", {}, "field `name`: invalid type: null, expected a string"},
      {"boolean crypt", R"({"name":"Ann","crypt":true,"date":"x","id":1})", {}, "field `crypt`: invalid type: boolean"},
      {"number date", R"({"name":"Ann","crypt":"QUJD","date":5,"id":1})", {}, "field `date`: invalid type: number"},
      {"object name", R"({"name":{},)" + tail + "}", {}, "field `name`: invalid type: object"},
      {"quoted id", R"({"name":"","crypt":"","date":"","id":"42"})", {}, "field `id`: invalid type: string"},
      {"null id", R"({"name":"","crypt":"","date":"","id":null})", {}, "field `id`: invalid type: null"},
      {"fractional id", R"({"name":"","crypt":"","date":"","id":1.0})", {}, "field `id`: fraction or exponent"},
      {"exponent id", R"({"name":"","crypt":"","date":"","id":1e2})", {}, "field `id`: fraction or exponent"},
      {"negative id", R"({"name":"","crypt":"","date":"","id":-1})", {}, "field `id`: negative number"},
      {"minus zero id", R"({"name":"","crypt":"","date":"","id":-0})", {}, "field `id`: negative number"},
      {"id one above the range", R"({"name":"","crypt":"","date":"","id":18446744073709551616})", {},
       "field `id`: number above 18446744073709551615"},
      {"id far above the range", R"({"name":"","crypt":"","date":"","id":99999999999999999999999})", {},
       "field `id`: number above 18446744073709551615"},
      // Twenty digits whose first four alone pass the range.
      {"id of twenty digits far above the range", R"({"name":"","crypt":"","date":"","id":99999999999999999999})", {},
       "field `id`: number above 18446744073709551615"},
      {"id with a leading zero", R"({"name":"","crypt":"","date":"","id":042})", {}, "not valid JSON"},
      {"id with a plus sign", R"({"name":"","crypt":"","date":"","id":+1})", {}, "not valid JSON"},
      {"array of three", R"(["Ann","QUJD","05/03/2024@14:07:09"])", {},
       "invalid length 3, expected struct EncryptedPost with 4 elements"},
      {"array of five", R"(["Ann","QUJD","05/03/2024@14:07:09",42,1])", {}, "invalid length 5"},
      {"empty array", "[]", {}, "invalid length 0"},
      {"array in another order", R"([42,"Ann","QUJD","05/03/2024@14:07:09"])", {},
       "field `name`: invalid type: number, expected a string"},
  };
}

// How the text reaches the reader: all at once, or in blocks so small that every
// line is cut across reads and the buffer has to grow for it.
struct reading {
  const char* what;
  std::size_t block_size;
  std::size_t piece;
};
const std::vector<reading> readings{
    {"default blocks", detail::default_block_size, SIZE_MAX},
    {"one-byte blocks, reads of three", 1, 3},
    {"64-byte blocks", 64, SIZE_MAX},
};

// Runs one line where it stands first (with a record after it), last with a line
// feed, and last without one; the fast and the general path must agree each time.
TEST(Reader, EachLineIsReadTheSameOnBothPathsWhereverItStands) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    struct placement {
      std::string text;
      std::size_t line;
    };
    std::vector<placement> placements{
        {c.line + "\n" + neighbour + "\n", 1},
        {neighbour + "\n" + c.line + "\n", 2},
    };
    // After the last line feed, an empty text is no line at all.
    if (!c.line.empty()) {
      placements.push_back({neighbour + "\n" + c.line, 2});
    }
    for (const auto& [text, line] : placements) {
      SCOPED_TRACE("as line " + std::to_string(line));
      for (const auto& r : readings) {
        SCOPED_TRACE(r.what);
        auto fast = detail::load_text(text, {detail::read_path::fast_when_possible, r.block_size, r.piece});
        auto general = detail::load_text(text, {detail::read_path::general_only, r.block_size, r.piece});
        ASSERT_EQ(fast.has_value(), general.has_value());
        if (c.record) {
          ASSERT_TRUE(fast) << fast.error().description;
          EXPECT_EQ(fast->records, general->records);
          EXPECT_EQ(fast->table, general->table);
          ASSERT_EQ(fast->records.size(), 2u);
          EXPECT_EQ(fast->records[line - 1], *c.record);
          EXPECT_EQ(fast->records[2 - line], bo);
        } else {
          ASSERT_FALSE(fast) << "accepted";
          EXPECT_EQ(fast.error().description, general.error().description);
          EXPECT_EQ(fast.error().line, line);
          EXPECT_EQ(general.error().line, line);
          EXPECT_THAT(fast.error().description, StartsWith("line " + std::to_string(line) + ": "));
          EXPECT_THAT(fast.error().description, HasSubstr(c.fault));
          // Names are user data: a description never quotes the line.
          EXPECT_THAT(fast.error().description, Not(HasSubstr("Ann")));
          EXPECT_THAT(fast.error().description, Not(HasSubstr("QUJD")));
        }
      }
    }
  }
}

// The pass takes the writer's usual line (a 19-byte date, an id of 17 to 20
// digits) inline, by looks into the scan's bitmap, and any other line by the
// checked reading of the writer's form. Whatever the inline reading takes, the
// checked one must take the same way: the same fields and the same next line.
// Every line here is followed by a long one, so that the inline reading has the
// room it asks for, and each is cut and changed byte by byte.
TEST(Reader, TheInlineReadingTakesOnlyWhatTheCheckedReadingTakesTheSameWay) {
  const auto line = [](const std::string& name, std::size_t crypt, const std::string& id) {
    std::string l = R"({"name":")";
    l.append(name).append(R"(","crypt":")").append(crypt, 'Q').append(R"(","date":"05/03/2024@14:07:09","id":)");
    return l.append(id).append("}");
  };
  std::string after = "\n";
  after.append(line("Bo", 300, "12345678901234567")).append("\n");
  after.append(line("Cy", 300, "12345678901234567")).append("\n");
  // Lines the inline reading takes as they are: ids of each long length and
  // the largest, names and crypt texts around the windows' edges.
  std::vector<std::string> taken;
  for (const char* id :
       {"12345678901234567", "123456789012345678", "1234567890123456789", "10000000000000000000", "18446743999999999999"}) {
    for (const std::size_t crypt : {0, 1, 52, 53, 63, 64, 116, 117, 127, 128, 129, 200, 1400}) {
      taken.push_back(line("Ann", crypt, id));
    }
    for (const std::size_t name : {0, 1, 53, 54}) {
      taken.push_back(line(std::string(name, 'n'), 20, id));
    }
    // The bitmap is read from any bit of a byte: names of 0 to 7 bytes move the
    // crypt text and the tail across the eight, and the crypt texts end around
    // where one look at the bitmap hands over to the next.
    for (std::size_t shift = 0; shift < 8; ++shift) {
      for (const std::size_t crypt : {55, 56, 57, 58, 112, 113, 114, 115, 169, 170, 171, 172}) {
        taken.push_back(line(std::string(shift, 'n'), crypt, id));
      }
    }
    taken.push_back(line("\xc3\xa9t\xc3\xa9", 20, id));
    // UTF-8 up to the first window's end and just past it, and then an escape.
    std::string e54;
    for (int i = 0; i < 27; ++i) e54 += "\xc3\xa9";
    taken.push_back(line(e54, 20, id));
    taken.push_back(line(e54 + "\xc3\xa9", 20, id));
    taken.push_back(line("\xc3\xa9\xe6\x97\xa5\\\"x\xf0\x9f\x98\x80", 20, id));
    taken.push_back(line(R"(q\"b\\s\n\u001b)", 20, id));
  }
  std::vector<std::string> lines = taken;
  // A long name of UTF-8, read by the slow half of the string reading, whose
  // end the cuts below bring right up to the text's end.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  const std::string long_name_line = line(long_name, 20, "12345678901234567");
  lines.push_back(long_name_line);
  // Ids of 20 digits that begin as the largest does, names too long for the
  // first window: the checked way.
  lines.push_back(line("Ann", 60, "18446744073709551615"));
  lines.push_back(line("Ann", 60, "18446744000000000000"));
  lines.push_back(line(std::string(55, 'n'), 20, "12345678901234567"));
  lines.push_back(line(std::string(200, 'n'), 20, "12345678901234567"));
  // Each byte of one line replaced, taken out, or doubled.
  const std::string base = line("Ann", 60, "18446743073709551615");
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (const char c : {'"', '\\', '\n', '\r', '\x01', 'x', '0', '1', '9', '}', ':', ',', ' '}) {
      std::string changed = base;
      changed[i] = c;
      lines.push_back(changed);
    }
    lines.push_back(base.substr(0, i) + base.substr(i + 1));
    lines.push_back(base.substr(0, i + 1) + base.substr(i));
  }
  for (const char* id : {"18446744073709551616", "19000000000000000000", "99999999999999999999", "01234567890123456",
                         "1234567890123456", "123456789012345678901", "1234567890123456x"}) {
    lines.push_back(line("Ann", 60, id));
  }
  lines.push_back(line("Ann", 60, "1234567890123456789") + "\r");
  lines.push_back(R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:0","id":12345678901234567})");
  lines.push_back(R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:099","id":12345678901234567})");

  // A line with the long ones after it, scanned.
  struct scanned {
    explicit scanned(const std::string& text) : padded(detail::padded_text::copy_of(text)) {
      utf8 = stops.scan(padded.data(), padded.size());
    }
    detail::padded_text padded;
    detail::stop_map stops;
    bool utf8 = false;
  };

  std::size_t inline_reads = 0;
  for (const std::string& l : lines) {
    SCOPED_TRACE(l);
    const scanned text(l + after);
    ASSERT_TRUE(text.utf8);
    const auto& [padded, stops, utf8] = text;
    detail::line_reader reader;
    const auto same_reading = [&](const char* end) {
      detail::line_record plain, checked;
      const char* by_plain = reader.read_plain<true>(padded.data(), end, stops.view(), plain);
      const char* by_checked = reader.read_checked<true>(padded.data(), end, stops.view(), checked);
      if (by_plain == nullptr) return false;
      EXPECT_EQ(by_plain, by_checked);
      EXPECT_EQ(plain.post.to_post(), checked.post.to_post());
      EXPECT_EQ(plain.id_digits, checked.id_digits);
      detail::line_record digits_only;
      EXPECT_EQ(reader.read_plain<false>(padded.data(), end, stops.view(), digits_only), by_plain);
      EXPECT_EQ(digits_only.id_digits, checked.id_digits);
      EXPECT_EQ(digits_only.post.date, checked.post.date);
      return true;
    };
    const bool read_inline = same_reading(padded.end());
    inline_reads += read_inline ? 1 : 0;
    // The text cut anywhere within the line or just after it (as where an
    // unfinished last line is left out).
    for (std::size_t cut = 0; cut <= l.size() + 1; ++cut) {
      same_reading(padded.data() + cut);
    }
  }
  // The text itself ending anywhere in a line, as a store's unfinished last
  // line does, where the bitmap ends too.
  for (const std::string& l : {long_name_line, base}) {
    for (std::size_t cut = 0; cut <= l.size(); ++cut) {
      SCOPED_TRACE(cut);
      const scanned text(l.substr(0, cut));
      ASSERT_TRUE(text.utf8 || cut < l.size());
      if (!text.utf8) continue;
      detail::line_reader reader;
      detail::line_record plain, checked;
      const char* by_plain = reader.read_plain<true>(text.padded.data(), text.padded.end(), text.stops.view(), plain);
      const char* by_checked =
          reader.read_checked<true>(text.padded.data(), text.padded.end(), text.stops.view(), checked);
      if (by_plain != nullptr) {
        EXPECT_EQ(by_plain, by_checked);
        EXPECT_EQ(plain.post.to_post(), checked.post.to_post());
      }
    }
  }
  // Every line in the usual form is read inline, or the pass reads the store
  // the slow way; changed lines may be too (a Q made an x), but not all.
  for (const std::string& l : taken) {
    SCOPED_TRACE(l);
    const scanned text(l + after);
    ASSERT_TRUE(text.utf8);
    detail::line_reader reader;
    detail::line_record record;
    EXPECT_NE(reader.read_plain<false>(text.padded.data(), text.padded.end(), text.stops.view(), record), nullptr);
  }
  EXPECT_LT(inline_reads, lines.size());
}

TEST(Reader, LineEndings) {
  const std::string a = R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})";
  struct ending_case {
    const char* what;
    std::string text;
    std::size_t records;  // or, when refused, the bad line
    bool accepted;
    std::string fault = {};
  };
  const std::vector<ending_case> cases{
      {"empty text", "", 0, true},
      {"LF", a + "\n" + a + "\n", 2, true},
      {"CR LF", a + "\r\n" + a + "\r\n", 2, true},
      {"mixed", a + "\r\n" + a + "\n", 2, true},
      {"no LF at the end", a + "\n" + a, 2, true},
      {"CR without LF at the end", a + "\n" + a + "\r", 2, true},
      {"two CRs before LF", a + "\r\r\n", 1, true},
      {"blank line between", a + "\n\n" + a + "\n", 2, false, "empty line"},
      {"second LF at the end", a + "\n\n", 2, false, "empty line"},
      {"CR LF only line", a + "\r\n\r\n", 2, false, "empty line"},
      {"LF first", "\n" + a + "\n", 1, false, "empty line"},
      {"spaces line", a + "\n  \n", 2, false, "white space only"},
      {"CR and spaces line", a + "\n \r \r\n", 2, false, "white space only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : readings) {
      SCOPED_TRACE(r.what);
      auto got = detail::load_text(c.text, {detail::read_path::fast_when_possible, r.block_size, r.piece});
      ASSERT_EQ(got.has_value(), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(got->records, std::vector<EncryptedPost>(c.records, ann));
      } else {
        EXPECT_EQ(got.error().line, c.records);
        EXPECT_EQ(got.error().description, "line " + std::to_string(c.records) + ": " + c.fault);
      }
    }
  }
}

TEST(Reader, Utf8IsCheckedOverTheWholeTextBeforeAnyLine) {
  const std::string a = R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})";
  const std::string bad_utf8 = "{\"name\":\"\xff\",\"crypt\":\"\",\"date\":\"\",\"id\":1}";
  struct utf8_case {
    const char* what;
    std::string text;
    std::size_t line;
    std::string fault;
  };
  // Many good lines, so that with small blocks the bad bytes lie blocks away.
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += a + "\n";
  }
  const std::vector<utf8_case> cases{
      {"bad byte", a + "\n" + bad_utf8 + "\n", 2, "not valid UTF-8"},
      {"truncated sequence at the end", a + "\n{\"name\":\"\xc3", 2, "not valid UTF-8"},
      {"overlong encoding", "{\"name\":\"\xc0\xaf\"}\n", 1, "not valid UTF-8"},
      {"encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}\n", 1, "not valid UTF-8"},
      {"bad line before bad UTF-8", "{}\n" + a + "\n" + bad_utf8 + "\n", 3, "not valid UTF-8"},
      {"bad byte past the first block", many + bad_utf8 + "\n", 3001, "not valid UTF-8"},
      {"bad line in the first block, bad byte past it", "{}\n" + many + bad_utf8 + "\n", 3002, "not valid UTF-8"},
      {"bad line past the first block", many + "{}\n", 3001, "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : readings) {
      SCOPED_TRACE(r.what);
      auto got = detail::load_text(c.text, {detail::read_path::fast_when_possible, r.block_size, r.piece});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().line, c.line);
      EXPECT_EQ(got.error().description, "line " + std::to_string(c.line) + ": " + c.fault);
    }
  }
}

TEST(Reader, LinesLongerThanABlock) {
  // A line of 300 KiB between ordinary ones: the buffer must grow to hold it.
  const EncryptedPost big{std::string(300 * 1024, 'n'), std::string(1000, 'c'), date, 1};
  std::string text;
  append_line(text, ann);
  append_line(text, big);
  append_line(text, ann);
  for (const auto path : {detail::read_path::fast_when_possible, detail::read_path::general_only}) {
    for (const std::size_t block : {std::size_t{1000}, detail::default_block_size}) {
      auto got = detail::load_text(text, {path, block});
      ASSERT_TRUE(got) << got.error().description;
      EXPECT_EQ(got->records, (std::vector<EncryptedPost>{ann, big, ann}));
    }
  }
}

// While an append may be under way, the unfinished last line alone is left out
// when it is bad, whether the cut falls inside a character (bad UTF-8) or not
// (bad JSON); every line before it is read and checked in every case, and once
// no append can be under way the same text fails.
TEST(Reader, UnfinishedLastLineIsLeftOutAloneWhileAnAppendMayBeUnderWay) {
  const std::string a = R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})";
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    many += a + "\n";
  }
  const std::string e_acute = "{\"name\":\"" + std::string(1300, 'x') + "\xc3\xa9";
  const std::string cut_in_character = e_acute.substr(0, e_acute.size() - 1);
  const std::string cut_in_json = R"({"name":"Bo","cr)";
  struct tail_case {
    const char* what;
    std::string text;
    std::size_t records;       // read while an append may be under way
    std::size_t line;          // else the bad line, 0 for none
    std::string fault;         // its description while under way
    std::string settled_fault;  // and once no append can be under way
  };
  const std::vector<tail_case> cases{
      {"cut inside a character", many + cut_in_character, 3000, 0, "", "line 3001: not valid UTF-8"},
      {"cut inside the JSON", many + cut_in_json, 3000, 0, "", "line 3001: not valid JSON"},
      {"cut inside a character, nothing before", cut_in_character, 0, 0, "", "line 1: not valid UTF-8"},
      {"bad line before a tail cut inside a character", "{}\n" + many + cut_in_character, 0, 1,
       "line 1: missing field `name`", "line 3002: not valid UTF-8"},
      {"bad line just before the tail", many + "{}\n" + cut_in_character, 0, 3001,
       "line 3001: missing field `name`", "line 3002: not valid UTF-8"},
      {"bad line before a tail cut inside the JSON", many + "{}\n" + cut_in_json, 0, 3001,
       "line 3001: missing field `name`", "line 3001: missing field `name`"},
      {"bad UTF-8 in a whole line before the tail", many + "[\"\xff\"]\n" + cut_in_character, 0, 3001,
       "line 3001: not valid UTF-8", "line 3001: not valid UTF-8"},
      {"bad UTF-8 in the tail, a bad line far before", "{}\n" + many + many + cut_in_character, 0, 1,
       "line 1: missing field `name`", "line 6002: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : readings) {
      SCOPED_TRACE(r.what);
      for (const auto path : {detail::read_path::fast_when_possible, detail::read_path::general_only}) {
        auto under_way = detail::load_text(c.text, {path, r.block_size, r.piece, true});
        if (c.line == 0) {
          ASSERT_TRUE(under_way) << under_way.error().description;
          EXPECT_EQ(under_way->records, std::vector<EncryptedPost>(c.records, ann));
        } else {
          ASSERT_FALSE(under_way);
          EXPECT_EQ(under_way.error().description, c.fault);
          EXPECT_EQ(under_way.error().line, c.line);
        }
        auto settled = detail::load_text(c.text, {path, r.block_size, r.piece, false});
        ASSERT_FALSE(settled);
        EXPECT_THAT(settled.error().description, StartsWith(c.settled_fault));
      }
    }
  }
}

TEST(ScanLines, ReportsEveryLineWithoutStopping) {
  const std::string a = R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})";
  const std::string text = a + "\n" + "{}\n" + "\n" + "[\"\xff\",\"\",\"\",1]\r\n" + R"(["Bo","WFla","06/03/2024@10:00:00",7])";
  struct seen {
    std::size_t line;
    std::size_t offset;
    std::optional<EncryptedPost> record;
    std::string fault;
  };
  std::vector<seen> got;
  scan_lines(text, [&](std::size_t line, std::size_t offset, const std::expected<post_view, std::string>& r) {
    got.push_back({line, offset, r ? std::optional(r->to_post()) : std::nullopt, r ? "" : r.error()});
  });
  ASSERT_EQ(got.size(), 5u);
  const std::size_t second = a.size() + 1;
  const std::vector<std::size_t> offsets{0, second, second + 3, second + 4, second + 4 + 15};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].line, i + 1);
    EXPECT_EQ(got[i].offset, offsets[i]) << "line " << i + 1;
  }
  EXPECT_EQ(got[0].record, ann);
  EXPECT_EQ(got[1].fault, "missing field `name`");
  EXPECT_EQ(got[2].fault, "empty line");
  EXPECT_EQ(got[3].fault, "not valid UTF-8");
  EXPECT_EQ(got[4].record, bo);

  std::size_t calls = 0;
  scan_lines("", [&](std::size_t, std::size_t, const std::expected<post_view, std::string>&) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace tolvek::store
