/*
 * Checks decode_to_utf8 and encoding_for_label against three sources: tables written by hand, long
 * inputs whose answers are built from short ones, and the output of a Node script. The tables run
 * through expect_decodes, which encodes the expected code points with the local utf8 helper and
 * compares hex. The oracle test parses the script's tab-separated lines, decodes the same bytes
 * here, counts the differences and then checks that the sample covered the encodings. Several
 * tests walk the encoding enumeration by integer value, so they depend on the order of its
 * members.
 */
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvek::http {
namespace {

using namespace std::literals;

// Builds the expected text apart from the decoder under test. The range of the code point alone
// picks the length; surrogates and values above U+10FFFF are not rejected, so callers have to pass
// valid ones.
std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (const char32_t cp : code_points) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC takes three bytes: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2, giving
      // 82; the low six are 0x2C, giving AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char two[3];
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed: 0x80
    // would print as ffffff80, which the three-byte buffer cuts to ff.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// Folds ASCII letters only, whatever the locale, so that the names from encoding_name can be
// compared with the lowercase names in Node's output.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A string_view made from a plain literal ends at the first zero byte, so a case that contains one
// needs the sv suffix. Without it, the UTF-16 input 00 D8 would be empty.
struct decode_case {
  encoding enc;
  std::string_view bytes;
  std::optional<std::u32string_view> text;  ///< nullopt: not valid in the encoding
};

void expect_decodes(const decode_case& c) {
  SCOPED_TRACE(std::string(encoding_name(c.enc)) + " " + hex(c.bytes));
  const auto got = decode_to_utf8(c.enc, c.bytes);
  // Refusal and empty text are different answers: nullopt demands no value at all, while an
  // expected empty string demands a successful decode to nothing.
  if (!c.text) {
    EXPECT_FALSE(got) << "decoded to " << hex(got.value_or(""));
    return;
  }
  ASSERT_TRUE(got) << "refused";
  EXPECT_EQ(hex(*got), hex(utf8(*c.text)));
}

// Where Node's decoders part from the standard, or Node has none, the standard's answers.
constexpr decode_case standard_answers[] = {
    {encoding::windows_1252, "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F"
                             "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F\xFF",
     U"€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008DŽ\u008F\u0090‘’“”•–—˜™š›œ\u009DžŸÿ"},
    {encoding::ibm866, "\x1A\x1C\x7F", U"\u001A\u001C\u007F"},
    {encoding::koi8_u, "\xAE\xBE", U"ўЎ"},
    {encoding::windows_874, "\xDB", std::nullopt},
    {encoding::windows_874, "\xFC", std::nullopt},
    {encoding::windows_874, "\xFF", std::nullopt},
    {encoding::windows_1253, "\xAA", std::nullopt},
    {encoding::windows_1255, "\xCA", U"\u05BA"},
    {encoding::iso_8859_16, "\x80\x9F", U"\u0080\u009F"},
    {encoding::iso_8859_16,
     "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA\xBB"
     "\xBC\xBD\xBE\xBF\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7"
     "\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF1\xF2\xF3"
     "\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
     U"\u00A0ĄąŁ€„Š§š©Ș«Ź\u00ADźŻ°±ČłŽ”¶·žčș»ŒœŸżÀÁÂĂÄĆÆÇÈÉÊËÌÍÎÏĐŃÒÓÔŐÖŚŰÙÚÛÜĘȚßàáâăäćæçèéêëìíîïđńòóôőöśűùúûüęțÿ"},
    {encoding::x_user_defined, "\x00\x7F\x80\xFF"sv, U"\u0000\u007F\uF780\uF7FF"sv},
    // Big5: four cells of two code points, HKSCS with its code points beyond the BMP, the
    // control pictures, and the lead bytes it does not have.
    {encoding::big5, "\x88\x62\x88\x64\x88\xA3\x88\xA5", U"\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
    {encoding::big5, "\x87\x40\xA0\xFE\xFE\xA1\xFE\xFE", U"\u43F0\U0002626B\U0002415F\u79D4"},
    {encoding::big5, "\xA3\xC0\xA3\xE0\xA3\xE1\xF9\xFE", U"\u2400\u2421\u20AC\uFFED"},
    {encoding::big5, "\x81\x40", std::nullopt},
    {encoding::big5, "\x80", std::nullopt},
    {encoding::big5, "\xFF", std::nullopt},
    // EUC-KR with the windows-949 extension, and without the user-defined rows.
    {encoding::euc_kr, "\x81\x41\x8E\x41\xC6\x52\xA2\xE6\xA2\xE7", U"\uAC02\uB79F\uD7A3€®"},
    {encoding::euc_kr, "\xC6\x53", std::nullopt},
    {encoding::euc_kr, "\xC9\xA1", std::nullopt},
    {encoding::euc_kr, "\xFE\xA1", std::nullopt},
    {encoding::euc_kr, "\x80", std::nullopt},
    {encoding::euc_jp, "\x8F\xA2\xAF", U"\u02D8"},
    {encoding::euc_jp, "\x80", std::nullopt},
    {encoding::euc_jp, "\x8E\xE0", std::nullopt},
    {encoding::euc_jp, "\x8F\xF3\xA1", std::nullopt},
    {encoding::shift_jis, "\x80\x1A\x1C\x7F\xA1\x7F", U"\u0080\u001A\u001C\u007F\uFF61\u007F"},
    {encoding::iso_2022_jp, "\x1B$B\n", std::nullopt},
    {encoding::iso_2022_jp, "\x1B$B\x30\x21\r", std::nullopt},
    {encoding::iso_2022_jp, "\x1B(I\n", std::nullopt},
};

// Among these, x-user-defined maps a high byte to 0xF780 plus its distance from 0x80, so FF gives
// U+F7FF, and the Big5 pair 88 62 yields two code points from one cell.
TEST(Charset, DecodesAsTheStandardWhereNodeDiffers) {
  for (const auto& c : standard_answers) expect_decodes(c);
}

// End of input inside a sequence, escape sequences, surrogates, and byte order marks.
constexpr decode_case edge_cases[] = {
    {encoding::utf_8, "\xEF\xBB\xBF" "A", U"\uFEFFA"},
    {encoding::utf_8, "", U""},
    {encoding::utf_8, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF"},
    {encoding::utf_8, "\xC2", std::nullopt},
    {encoding::utf_8, "\xE2\x82", std::nullopt},
    {encoding::utf_8, "\xF0\x9F\x98", std::nullopt},
    {encoding::utf_8, "\xC0\x80", std::nullopt},
    {encoding::utf_8, "\xE0\x9F\xBF", std::nullopt},
    {encoding::utf_8, "\xED\xA0\x80", std::nullopt},
    {encoding::utf_8, "\xF4\x90\x80\x80", std::nullopt},
    {encoding::utf_8, "\x80", std::nullopt},
    {encoding::utf_16le, "\xFF\xFE" "A\0"sv, U"\uFEFFA"},
    {encoding::utf_16le, "\x3D\xD8\x00\xDE"sv, U"\U0001F600"},
    {encoding::utf_16le, "A", std::nullopt},
    {encoding::utf_16le, "A\0B"sv, std::nullopt},
    {encoding::utf_16le, "\x00\xD8"sv, std::nullopt},
    {encoding::utf_16le, "\x00\xD8" "A\0"sv, std::nullopt},
    {encoding::utf_16le, "\x00\xDC" "A\0"sv, std::nullopt},
    {encoding::utf_16le, "\x00\xD8\x00\xD8\x00\xDC"sv, std::nullopt},
    {encoding::utf_16be, "\xFE\xFF\x00" "A"sv, U"\uFEFFA"},
    {encoding::utf_16be, "\xDB\xFF\xDF\xFF", U"\U0010FFFF"},
    {encoding::utf_16be, "\xDB\xFF", std::nullopt},
    {encoding::utf_16be, "\xDF\xFF", std::nullopt},
    {encoding::gb18030, "\x80\xA3\xA0\xA6\xD9", U"€\u3000\uFE10"},
    {encoding::gb18030, "\x81\x30\x81\x30\x81\x35\xF4\x37\x84\x31\xA4\x39", U"\u0080\uE7C7\uFFFF"},
    {encoding::gb18030, "\x90\x30\x81\x30\xE3\x32\x9A\x35", U"\U00010000\U0010FFFF"},
    {encoding::gb18030, "\x81", std::nullopt},
    {encoding::gb18030, "\x81\x30", std::nullopt},
    {encoding::gb18030, "\x81\x30\x81", std::nullopt},
    {encoding::gb18030, "\x81\x30\x81\x41", std::nullopt},
    {encoding::gb18030, "\x81\x30\x7F\x30", std::nullopt},
    {encoding::gb18030, "\x84\x31\xA5\x30", std::nullopt},
    {encoding::gb18030, "\xE3\x32\x9A\x36", std::nullopt},
    {encoding::gb18030, "\x81\x7F", std::nullopt},
    {encoding::gb18030, "\xFF", std::nullopt},
    {encoding::gbk, "\x80\x81\x30\x81\x30", U"€\u0080"},
    {encoding::big5, "\xA4\x40", U"一"},
    {encoding::big5, "\xA4", std::nullopt},
    {encoding::big5, "\xA4\x7F", std::nullopt},
    {encoding::euc_jp, "\xA4\xA2\x8E\xA1", U"あ\uFF61"},
    {encoding::euc_jp, "\xA4", std::nullopt},
    {encoding::euc_jp, "\x8E", std::nullopt},
    {encoding::euc_jp, "\x8F\xA2", std::nullopt},
    {encoding::euc_jp, "\x8F\x41\xA1", std::nullopt},
    {encoding::shift_jis, "\x82\xA0\xA1\xF0\x40\xF9\xFC", U"あ\uFF61\uE000\uE757"},
    {encoding::shift_jis, "\x82", std::nullopt},
    {encoding::shift_jis, "\x82\x22", std::nullopt},
    {encoding::shift_jis, "\xA0", std::nullopt},
    {encoding::shift_jis, "\xFD", std::nullopt},
    {encoding::euc_kr, "\xB0\xA1", U"가"},
    {encoding::euc_kr, "\xB0", std::nullopt},
    {encoding::euc_kr, "\xB0\x40", std::nullopt},
    {encoding::iso_2022_jp, "A\x1B$B\x24\x22\x1B(BA", U"AあA"},
    {encoding::iso_2022_jp, "\x1B$@\x24\x22", U"あ"},
    {encoding::iso_2022_jp, "\x1B(J\x5C\x7E", U"¥‾"},
    {encoding::iso_2022_jp, "\x1B(I\x21\x5F", U"\uFF61\uFF9F"},
    {encoding::iso_2022_jp, "\x1B$B", U""},
    {encoding::iso_2022_jp, "\x1B(BA\x1B(B", U"A"},
    {encoding::iso_2022_jp, "\x1B$B\x30\x21\x1B$B\x30\x21", U"亜亜"},
    {encoding::iso_2022_jp, "\x1B(B\x1B(B", std::nullopt},
    {encoding::iso_2022_jp, "A\x1B$B\x1B(B", std::nullopt},
    {encoding::iso_2022_jp, "\x1B$B\x24", std::nullopt},
    {encoding::iso_2022_jp, "\x1B$B\x24\x1B(B", std::nullopt},
    {encoding::iso_2022_jp, "\x1B", std::nullopt},
    {encoding::iso_2022_jp, "\x1B$", std::nullopt},
    {encoding::iso_2022_jp, "\x1B$A\x21\x21", std::nullopt},
    {encoding::iso_2022_jp, "\x1B(I\x60", std::nullopt},
    {encoding::iso_2022_jp, "\x0E", std::nullopt},
    {encoding::iso_2022_jp, "\x80", std::nullopt},
    {encoding::x_user_defined, "A\x80\xFF", U"A\uF780\uF7FF"},
    {encoding::replacement, "", U""},
    {encoding::replacement, "A", std::nullopt},
};

// The gb18030 cases pin both ends of the four-byte range. 90 30 81 30 has the linear index 15 *
// 12600 = 189000, which stands for U+10000. E3 32 9A 35 has 98 * 12600 + 2 * 1260 + 25 * 10 + 5 =
// 1237575, which is 1048575 further on and so U+10FFFF; ending in 36 instead, it is refused. Byte
// order marks are expected to stay in the text as U+FEFF.
TEST(Charset, EdgeCases) {
  for (const auto& c : edge_cases) expect_decodes(c);
}

// A label has to match in full once ASCII white space is trimmed from its ends and ASCII case is
// folded. Inner spaces, a trailing zero byte or extra letters make it unknown.
TEST(Charset, LabelLookups) {
  const struct {
    std::string_view label;
    std::optional<encoding> enc;
  } cases[] = {
      {"latin1", encoding::windows_1252},
      {"ascii", encoding::windows_1252},
      {"\t\n\f\rLATIN1\r\f\n\t", encoding::windows_1252},
      {" UTF8 ", encoding::utf_8},
      {"unicode-1-1-utf-8", encoding::utf_8},
      {"iso-8859-8-i", encoding::iso_8859_8_i},
      {"csisolatin2", encoding::iso_8859_2},
      {"x-sjis", encoding::shift_jis},
      {"Shift_JIS", encoding::shift_jis},
      {"gb2312", encoding::gbk},
      {"koi8-ru", encoding::koi8_u},
      {"utf-16", encoding::utf_16le},
      {"replacement", encoding::replacement},
      {"csiso2022kr", encoding::replacement},
      {"hz-gb-2312", encoding::replacement},
      {"unknown-label", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"utf 8", std::nullopt},
      {"\vutf-8", std::nullopt},                     // vertical tab is no ASCII white space
      {"\xC2\xA0utf-8", std::nullopt},               // nor is a no-break space
      {"utf-8\0"sv, std::nullopt},
      {"\xE2\x84\xAAoi8-r", std::nullopt},           // KELVIN SIGN lowercases to k only in Unicode
      {"x-user-definedx", std::nullopt},
      {"a-label-longer-than-any-in-the-table", std::nullopt},
  };
  for (const auto& c : cases) {
    // Hex, because some labels hold control characters or bytes that are not valid UTF-8.
    SCOPED_TRACE(hex(c.label));
    EXPECT_EQ(encoding_for_label(c.label), c.enc);
  }
}

TEST(Charset, EveryNameIsOneOfItsLabels) {
  // Relies on utf_8 being the first member and x_user_defined the last, without gaps; an encoding
  // added outside that range would go untested here.
  for (auto i = static_cast<int>(encoding::utf_8); i <= static_cast<int>(encoding::x_user_defined); ++i) {
    const auto e = static_cast<encoding>(i);
    SCOPED_TRACE(encoding_name(e));
    EXPECT_EQ(encoding_for_label(encoding_name(e)), e);
  }
}

// Long inputs take the paths that short ones skip: eight ASCII bytes at a time in UTF-8,
// and the size pass of the single-byte decoders.
TEST(Charset, LongInputs) {
  // Moves the fault through 40 positions, so it falls on each offset within an eight-byte step and
  // on both sides of the step boundaries.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    std::string text(40, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(decode_to_utf8(encoding::utf_8, text));
    // Two bytes replace one, so the text is now 41 bytes long and at + 1 is a valid index even
    // when at is 39. Overwriting that second byte below leaves the lead byte C3 without its
    // continuation.
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_EQ(decode_to_utf8(encoding::utf_8, text), text);
    text[at + 1] = 'a';
    EXPECT_FALSE(decode_to_utf8(encoding::utf_8, text));
  }
  for (auto i = static_cast<int>(encoding::ibm866); i <= static_cast<int>(encoding::x_mac_cyrillic); ++i) {
    const auto e = static_cast<encoding>(i);
    SCOPED_TRACE(encoding_name(e));
    std::string mapped, expected;
    // Decodes each byte alone to learn which ones the encoding maps. The single-byte encodings
    // keep no state between bytes, so the text of a long input must be these answers joined in the
    // same order.
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      if (const auto text = decode_to_utf8(e, one)) {
        mapped += one;
        expected += *text;
      }
    }
    std::string long_text, long_expected;
    for (int copy = 0; copy < 100; ++copy) long_text += mapped, long_expected += expected;
    EXPECT_EQ(decode_to_utf8(e, long_text), long_expected);
    // Fewer than 256 mapped bytes means that the encoding has holes. The first hole from 0x80 up
    // is put after the long valid text, so the refusal has to come from the very last byte.
    if (mapped.size() < 256) {
      for (int b = 0x80; b < 256; ++b) {
        if (mapped.find(static_cast<char>(b)) != std::string::npos) continue;
        EXPECT_FALSE(decode_to_utf8(e, long_text + static_cast<char>(b))) << "byte " << b;
        break;
      }
    }
  }
}

// --- Node's TextDecoder as the oracle ------------------------------------------------

std::string from_hex(std::string_view text) {
  std::string out;
  // Takes two digits at a time, so C3A9 gives two bytes. A lone last digit is dropped, and
  // std::stoi throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Keeps empty fields: n separators give n + 1 fields, and an empty line gives one empty field, so
// fields[0] exists for whatever line is split. The views point into the caller's text, which has
// to outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = line.find(sep, start);
    // When no separator is left, end is npos and end - start is a huge count, which substr cuts to
    // the rest of the line.
    fields.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// The answer of a "decode" line as UTF-8, nullopt for "error".
std::optional<std::string> node_text(std::string_view field) {
  if (field == "error") return std::nullopt;
  std::u32string cps;
  // An empty field is a successful decode to no text. split would turn it into one empty field, on
  // which std::stoul throws.
  if (!field.empty()) {
    for (const auto cp : split(field, ' ')) cps += static_cast<char32_t>(std::stoul(std::string(cp), nullptr, 16));
  }
  return utf8(cps);
}

std::string shown(const std::optional<std::string>& text) { return text ? hex(*text) : "error"; }

TEST(CharsetOracle, MatchesNodeOnTheSample) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  FILE* pipe = popen("node '" TOLVEK_SOURCE_DIR "/tests/http/charset_oracle.mjs'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[1 << 16];
  // Reads to the end of the output before pclose, so that the script can finish writing and its
  // exit status tells whether it succeeded.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "the oracle script failed";

  std::set<std::string> decoded, resolved;
  std::size_t mismatches = 0;
  std::ostringstream first_mismatches;
  // Counts every mismatch but keeps the text of the first 20, so that one broken table does not
  // flood the report.
  const auto mismatch = [&](const std::string& what) {
    if (++mismatches <= 20) first_mismatches << what << "\n";
  };
  for (const auto line : split(output, '\n')) {
    // The newline that ends the output leaves an empty last field.
    if (line.empty()) continue;
    const auto fields = split(line, '\t');
    // A decode line carries a label, the input in hex and Node's answer; a label line carries a
    // label in hex and the name Node resolves it to. Lines of another shape count as mismatches,
    // so a change in the script's format cannot pass unnoticed.
    if (fields[0] == "decode" && fields.size() == 4) {
      const std::string label(fields[1]);
      const auto e = encoding_for_label(label);
      if (!e) {
        mismatch("unknown encoding " + label);
        continue;
      }
      decoded.insert(label);
      const std::string bytes = from_hex(fields[2]);
      const auto want = node_text(fields[3]);
      const auto got = decode_to_utf8(*e, bytes);
      // Compares optionals, so two refusals agree, while a refusal and an empty text do not.
      if (got != want) mismatch(label + " " + std::string(fields[2]) + ": node " + shown(want) + ", ours " + shown(got));
      // GBK decodes as gb18030 does.
      if (*e == encoding::gb18030 && decode_to_utf8(encoding::gbk, bytes) != want) {
        mismatch("gbk " + std::string(fields[2]) + ": node's gb18030 " + shown(want));
      }
    } else if (fields[0] == "label" && fields.size() == 3) {
      // Labels arrive in hex because a tab or newline inside one would break the line format.
      const auto e = encoding_for_label(from_hex(fields[1]));
      const std::string ours = e ? lower(encoding_name(*e)) : "unknown";
      if (ours != fields[2]) mismatch("label " + std::string(fields[1]) + ": node " + std::string(fields[2]) + ", ours " + ours);
      resolved.insert(ours);
    } else {
      mismatch("unreadable line: " + std::string(line));
    }
  }
  EXPECT_EQ(mismatches, 0u) << first_mismatches.str();

  // The sample reaches every encoding that Node decodes, and the labels every encoding.
  const std::set<std::string> node_decodes = {
      "utf-8", "ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
      "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15", "koi8-r",
      "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252", "windows-1253",
      "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic",
      "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr", "utf-16be", "utf-16le"};
  // Equality works both ways: an encoding missing from the sample fails, and so does one that the
  // list does not name.
  EXPECT_EQ(decoded, node_decodes);
  for (auto i = static_cast<int>(encoding::utf_8); i <= static_cast<int>(encoding::x_user_defined); ++i) {
    EXPECT_TRUE(resolved.contains(lower(encoding_name(static_cast<encoding>(i))))) << encoding_name(static_cast<encoding>(i));
  }
  // Unresolved labels are recorded as unknown, so this shows that the sample also held at least
  // one label that must be rejected.
  EXPECT_TRUE(resolved.contains("unknown"));
}

}  // namespace
}  // namespace tolvek::http
