// Lines longer than the pass's block buffer are read a buffer at a time and
// never held whole: cut down to a short line that the JSON reader judges as it
// would the whole one. Whatever the blocks, the pass must give the same records,
// the same table and the same fault (line, offset, description, and whether it
// is in an unfinished last line) as a pass that holds every line in one block;
// texts that a visitor does not read are given as places that hold them.
#include "store/detail/collectors.hpp"
#include "store/detail/store_pass.hpp"
#include "store/detail/whole_reads.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::store {
namespace {

// At 64 bytes without its line feed, even this short record is longer than the blocks of 1 and 16
// in small_blocks, so those passes meet lines longer than the block size asked for on both sides
// of the line under test.
const std::string neighbour = R"({"name":"Bo","crypt":"QUJD","date":"01/01/2024@00:00:00","id":7})";

// The result is n times the size of the unit, not n bytes: run(3000, "QUJD") gives 12,000 bytes,
// and n of 0 gives an empty string.
std::string run(std::size_t n, const std::string& of) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += of;
  return s;
}

std::string record_line(const std::string& name, const std::string& crypt, const std::string& date,
                        const std::string& id) {
  return R"({"name":")" + name + R"(","crypt":")" + crypt + R"(","date":")" + date + R"(","id":)" + id + "}";
}

// Lines whose length is in runs that the cut-down line shortens: each must be
// judged as it is when held whole.
std::vector<std::pair<const char*, std::string>> long_lines() {
  // Five times the largest block in small_blocks, so a text holding one such run cannot fit in any
  // of them. The longest line below holds five runs and a thousand spaces, over 26,000 bytes;
  // default_block_size has to stay above that, or the reference pass would cut lines down too and
  // the comparison would prove nothing.
  const std::string a = run(5000, "a");
  return {
      {"a long name", record_line(a, "QUJD", "05/03/2024@14:07:09", "42")},
      {"a long crypt text", record_line("Ann", run(3000, "QUJD"), "05/03/2024@14:07:09", "42")},
      {"a long date with characters to escape", record_line("Ann", "QUJD", run(700, "<&>") + a, "42")},
      {"escapes between long runs",
       record_line(a + "\\n" + run(300, "\xC3\xA9") + "\\u00e9" + a + "\\ud83d\\ude00" + a + "\\\"" + a + "\\\\",
                   "QUJD", "05/03/2024@14:07:09", "42")},
      {"a character beyond the BMP in a long run", record_line(run(2000, "\xF0\x9F\x98\x80"), "Q", "d", "1")},
      {"a surrogate pair parted by a long run",
       record_line("\\ud83d" + a + "\\ude00", "QUJD", "05/03/2024@14:07:09", "42")},
      {"an unknown escape after a long run", record_line(a + "\\x", "QUJD", "05/03/2024@14:07:09", "42")},
      {"a control byte after a long run", record_line(a + "\x01", "QUJD", "05/03/2024@14:07:09", "42")},
      {"members in another order with long skipped members",
       R"({"id":42,)" + std::string(1000, ' ') + R"("x)" + a + R"(":")" + a + R"(","date":"d","extra":[")" + a +
           R"(",{"k":")" + a + R"("}],"crypt":"Q","name":")" + a + R"("})"},
      {"a long key that starts as a field's", R"({"name)" + a + R"(":"x","name":"y","crypt":"Q","date":"d","id":1})"},
      {"keys written with escapes", R"({"n\u0061me":")" + a + R"(","crypt":"Q","d\u0061te":"d","id":1})"},
      {"a long name given twice", R"({"name":")" + a + R"(","name":")" + a + R"(","crypt":"Q","date":"d","id":1})"},
      {"a long name that is no string", R"({"name":)" + run(5000, "1") + R"(,"crypt":"Q","date":"d","id":1})"},
      {"an id of many digits", record_line(a, "Q", "d", run(200, "9"))},
      {"an id of a zero and many digits", record_line("A", "Q", "d", "0" + run(200, "1"))},
      {"a negative id of many digits", record_line("A", "Q", "d", "-" + run(200, "1"))},
      {"an id with a long fraction", record_line("A", "Q", "d", "1." + run(200, "0"))},
      {"an id followed by many spaces", record_line(a, "Q", "d", "12" + std::string(3000, ' '))},
      {"an id followed by many letters", record_line(a, "Q", "d", "12" + run(3000, "e"))},
      {"a long atom", R"({"name":tru)" + run(3000, "e") + R"(,"crypt":"Q","date":"d","id":1})"},
      {"a skipped long atom", R"({"x":nul)" + run(3000, "l") + R"(,"name":"A","crypt":"Q","date":"d","id":1})"},
      {"the array form with long texts", "[\"" + a + "\",\"" + a + "\",\"" + a + "\",42]"},
      {"the array form with a long fifth element", "[\"" + a + "\",\"Q\",\"d\",42,\"" + a + "\"]"},
      {"a string left open", "{\"name\":\"" + a},
      {"a string left open before many spaces", "{\"name\":\"" + a + "\"" + std::string(3000, ' ') + "\"x"},
      {"a backslash outside strings before a quotation mark, then a long run",
       R"({"name":"x",\")" + a + "}"},
      {"an escaped quotation mark outside strings in an array", R"([1\")" + a + "]"},
      {"a backslash outside strings before a backslash", R"({"name":"x"\\")" + a + R"("})"},
      {"white space only", std::string(5000, ' ') + "\t" + std::string(5000, ' ')},
      {"zero bytes", std::string(5000, '\0')},
      {"a byte order mark", "\xEF\xBB\xBF" + record_line(a, "Q", "d", "1")},
      {"text after the record", record_line(a, "Q", "d", "1") + std::string(3000, ' ') + "x"},
      {"white space around the record", std::string(3000, ' ') + record_line(a, "Q", "d", "1") + "\t\r  "},
      {"deep nesting", R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') +
                           R"(,"name":"A","crypt":"Q","date":"d","id":1})"},
      {"records glued together", run(200, record_line("Ann", "QUJD", "05/03/2024@14:07:09", "42"))},
      {"records glued together, the first bad", record_line("A", "Q", "d", "-1") + run(200, record_line("A", "Q", "d", "1"))},
      {"a record, then a string with a control byte", record_line(a, "Q", "d", "1") + run(300, "[1,{}] ") + "\"\x02\""},
      {"a record, then a string with an escaped control byte",
       record_line(a, "Q", "d", "1") + run(300, "[1,{}] ") + "\"\\\x0c\""},
      {"a record, then a string left open", record_line(a, "Q", "d", "1") + run(300, "[1,{}] ") + "\"" + a},
      {"a record, then closing brackets", record_line(a, "Q", "d", "1") + run(300, "}]")},
      {"a record, then an escaped quotation mark", record_line(a, "Q", "d", "1") + run(300, " \\\"") + "}"},
      {"a record, then white space", record_line(a, "Q", "d", "1") + run(3000, " \t")},
      {"an array, then an object", "[\"" + a + "\",\"Q\",\"d\",1]" + run(300, "{\"a\":[]}")},
      {"a bad record, then a control byte in a string", record_line("A", "Q", "d", "x") + run(300, "{}") + "\"\x1f\""},
      {"a scalar, then records", "true" + run(100, record_line("A", "Q", "d", "1"))},
      {"many members", [&] {
         // Here the length comes from many short members rather than from one long run:
         // "k0":[1,2], takes 11 bytes and "k399":[1,2], 13, which makes 5,090 bytes before the
         // name. Each member ends in a comma, so the name has to follow for the line to stay
         // valid.
         std::string l = "{";
         for (int i = 0; i < 400; ++i) l += "\"k" + std::to_string(i) + "\":[1,2],";
         return l + R"("name":")" + a + R"(","crypt":"Q","date":"d","id":1})";
       }()},
  };
}

// What two passes are compared by. Either the fault is set and the records are empty, or there is
// no fault and the records are all that the pass gave; pass() keeps it so.
struct outcome {
  std::vector<EncryptedPost> records;
  std::optional<detail::pass_fault> fault;
};

// With a fault on both sides only the four parts of the fault count, and the records are not
// looked at. A fault on one side alone is a difference, whatever the records hold.
bool operator==(const outcome& a, const outcome& b) {
  if (a.fault.has_value() != b.fault.has_value()) return false;
  if (a.fault) {
    return a.fault->line == b.fault->line && a.fault->offset == b.fault->offset && a.fault->fault == b.fault->fault &&
           a.fault->unterminated == b.fault->unterminated;
  }
  return a.records == b.records;
}

// Lets a failed EXPECT_EQ print both sides. Only the number of records is printed, so two outcomes
// that differ in the text of a record look the same in the message.
std::ostream& operator<<(std::ostream& out, const outcome& o) {
  if (o.fault) {
    return out << "fault at line " << o.fault->line << " (offset " << o.fault->offset << "): " << o.fault->fault
               << (o.fault->unterminated ? " [unterminated]" : "");
  }
  return out << o.records.size() << " records";
}

// Runs one pass with a source and a reader of its own, so nothing carries over from one block size
// to the next. The piece limits a single read of the source, apart from the size of the block;
// under_way tells the source to report that an append may still be writing the text.
outcome pass(const std::string& text, std::size_t block, std::size_t piece, bool under_way = false) {
  detail::text_source source(text, piece, under_way);
  detail::line_reader reader;
  outcome out;
  auto done = detail::read_store(source, block, reader, detail::read_path::fast_when_possible,
                                 [&](const detail::line_record& r) { out.records.push_back(r.post.to_post()); });
  if (!done) {
    out.fault = done.error();
    // Records ahead of the bad line may have reached the callback before the fault was found. They
    // are dropped, so an outcome with a fault carries nothing else.
    out.records.clear();
  }
  return out;
}

struct blocks {
  std::size_t block;
  std::size_t piece;
};
// The sizes are chosen not to fit each other: a read of 3 is larger than a block of 1, 64 bytes
// take ten reads of 7, and three reads of 333 stop one byte short of 1000. SIZE_MAX sets no limit
// to a read.
const std::vector<blocks> small_blocks{{1, 3}, {16, SIZE_MAX}, {64, 7}, {97, SIZE_MAX}, {1000, 333}};

TEST(LongLines, AreJudgedAsIfHeldWholeWhereverTheyStand) {
  for (const auto& [what, line] : long_lines()) {
    SCOPED_TRACE(what);
    // The line stands first, last with its line feed, between neighbours with CRLF endings, and
    // last without a line feed. The last place is where the unterminated flag and an append under
    // way come into play.
    for (const std::string& text : {line + "\n" + neighbour + "\n", neighbour + "\n" + line + "\n",
                                    neighbour + "\r\n" + line + "\r\n" + neighbour, neighbour + "\n" + line}) {
      const outcome whole = pass(text, detail::default_block_size, SIZE_MAX);
      for (const auto& b : small_blocks) {
        SCOPED_TRACE("blocks of " + std::to_string(b.block) + ", reads of " + std::to_string(b.piece));
        EXPECT_EQ(pass(text, b.block, b.piece), whole);
        // The reference has to be under way as well: a bad last line without its line feed is a
        // fault in a settled text but may be left out here, so the settled outcome would not do.
        EXPECT_EQ(pass(text, b.block, b.piece, true), pass(text, detail::default_block_size, SIZE_MAX, true));
      }
    }
  }
}

// A break in UTF-8 anywhere fails the whole reading, ahead of any bad line: in
// a long line, after one, or in an unfinished last line, which an append under
// way may still be writing and which then is left out alone.
TEST(LongLines, BreaksInUtf8ComeFirstAsInAWholeBlock) {
  const std::string a = run(3000, "a");
  const std::string good = record_line(a, "Q", "d", "1");
  const std::string bad = record_line(a, "Q", "d", "x");
  // The breaks are of different kinds: a byte that UTF-8 never uses (FF), a lead byte without its
  // continuation (C3), a three-byte character cut after two (E2 82), a surrogate (ED A0 80), a
  // value above U+10FFFF (F4 90 80 80) and an overlong zero (C0 80).
  const std::vector<std::pair<const char*, std::string>> texts{
      {"in a long good line", record_line(a + "\xFF", "Q", "d", "1") + "\n" + neighbour + "\n"},
      {"in a long bad line", "{\"name\":\"" + a + "\xC3" + "\n"},
      {"cut inside a character at a long line's end", neighbour + "\n" + good + "\xE2\x82"},
      {"after a long bad line", bad + "\n" + neighbour + "\n" + a + "\xED\xA0\x80\n"},
      {"after a bad line, in a long unfinished last line", "x\n" + a + "\xF4\x90\x80\x80" + a},
      {"after a bad line, in a long last line with its line feed", "x\n" + a + "\xC0\x80\n"},
      {"after a long bad unfinished line's start", neighbour + "\n" + bad + "\xC3"},
      {"a long valid line between bad ones", "x\n" + good + "\n" + "\xFF\n"},
      {"no break, a bad line before a long one", "x\n" + good + "\n"},
  };
  for (const auto& [what, text] : texts) {
    SCOPED_TRACE(what);
    for (const bool under_way : {false, true}) {
      const outcome whole = pass(text, detail::default_block_size, SIZE_MAX, under_way);
      // Guards the reference itself: if the pass in one block wrongly accepted a text, the small
      // blocks could agree with it and the test would still pass. Under way a text may succeed, as
      // when the break stands in the unfinished last line.
      ASSERT_TRUE(whole.fault.has_value() || under_way) << "every text here fails when settled";
      for (const auto& b : small_blocks) {
        SCOPED_TRACE("blocks of " + std::to_string(b.block) + (under_way ? ", under way" : ""));
        EXPECT_EQ(pass(text, b.block, b.piece, under_way), whole);
      }
    }
  }
}

// The table and the lookup of one post keep only what they need of a long line:
// the table its date, the lookup nothing, with the places of the texts it left
// out, which hold exactly the record's texts.
TEST(LongLines, VisitorsGetTheTextsTheyReadAndThePlacesOfTheOthers) {
  const std::string a = run(4000, "n");
  // The ids are 7, 42 and 7, so the lookup below can only match the middle record. Its name holds
  // an escape and its date characters that the table has to escape, so neither can be right by a
  // plain copy of the bytes.
  const std::string text = neighbour + "\n" +
                           record_line(a + "\\u00e9" + a, run(2000, "QUJD"), run(100, "<&>") + a, "42") + "\n" +
                           neighbour + "\n";
  const auto whole = detail::load_text(text);
  ASSERT_TRUE(whole) << whole.error().description;
  ASSERT_EQ(whole->records.size(), 3u);
  const EncryptedPost& post = whole->records[1];
  // Both sizes are far below the shortest of the three texts, the date with its 4,300 bytes, so
  // each text is cut short in both rounds.
  for (const std::size_t block : {std::size_t{64}, std::size_t{1000}}) {
    SCOPED_TRACE(block);
    detail::table_collector table;
    {
      detail::text_source source(text);
      detail::line_reader reader;
      ASSERT_TRUE(detail::read_store(source, block, reader, detail::read_path::fast_when_possible, table));
    }
    EXPECT_EQ(std::move(table).finish(), whole->table);

    detail::first_with_id first(42);
    detail::text_source source(text);
    detail::line_reader reader;
    ASSERT_TRUE(detail::read_store(source, block, reader, detail::read_path::fast_when_possible, first));
    // Taken before finish(), which is called on the moved-from lookup and ends its use.
    const detail::left_out_texts left = first.left_out();
    auto found = std::move(first).finish();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 42u);
    // Both arrays follow the order of left.place: name, crypt, date. One index serves all three,
    // so a change of order in one has to be made in the others.
    const std::string* want[] = {&post.name, &post.crypt, &post.date};
    std::string* got[] = {&found->name, &found->crypt, &found->date};
    for (std::size_t f = 0; f < 3; ++f) {
      SCOPED_TRACE(f);
      // An assertion that stops the test, since the place is dereferenced below.
      ASSERT_TRUE(left.place[f]) << "a text cut short is left out";
      EXPECT_TRUE(got[f]->empty());
      std::string decoded;
      ASSERT_TRUE(detail::decode_json_string(text.substr(left.place[f]->offset, left.place[f]->size), decoded));
      EXPECT_EQ(decoded, *want[f]);
    }
  }
}

}  // namespace
}  // namespace tolvek::store
