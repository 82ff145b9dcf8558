/*
 * Turns charset labels into encodings and turns bytes in those encodings into UTF-8. A label is
 * looked up in a table sorted at compile time; the resulting `encoding` then selects a decoder,
 * whose work is either a per-byte map (the 28 single-byte encodings) or a walk with `byte_reader`
 * that computes a pointer, looks up its code point and writes it through `utf8_out`. Decoding is
 * all or nothing: malformed or unassigned input gives nullopt, with no replacement character put
 * in its place. In the lookup tables a code point of 0 means unassigned, so ASCII is handled
 * before a table is consulted.
 */
#include "http/charset.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/charset_tables.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tolvek::http {

namespace {

// Labels must be written here in lower case, since `encoding_for_label` lowers its input and then
// compares bytes exactly.
struct label_entry {
  std::string_view label;
  encoding enc;
};

// Every label of the Encoding Standard, grouped by encoding as the standard lists them.
constexpr label_entry label_list[] = {
    {"unicode-1-1-utf-8", encoding::utf_8}, {"unicode11utf8", encoding::utf_8},
    {"unicode20utf8", encoding::utf_8}, {"utf-8", encoding::utf_8}, {"utf8", encoding::utf_8},
    {"x-unicode20utf8", encoding::utf_8},

    {"866", encoding::ibm866}, {"cp866", encoding::ibm866}, {"csibm866", encoding::ibm866},
    {"ibm866", encoding::ibm866},

    {"csisolatin2", encoding::iso_8859_2}, {"iso-8859-2", encoding::iso_8859_2},
    {"iso-ir-101", encoding::iso_8859_2}, {"iso8859-2", encoding::iso_8859_2},
    {"iso88592", encoding::iso_8859_2}, {"iso_8859-2", encoding::iso_8859_2},
    {"iso_8859-2:1987", encoding::iso_8859_2}, {"l2", encoding::iso_8859_2},
    {"latin2", encoding::iso_8859_2},

    {"csisolatin3", encoding::iso_8859_3}, {"iso-8859-3", encoding::iso_8859_3},
    {"iso-ir-109", encoding::iso_8859_3}, {"iso8859-3", encoding::iso_8859_3},
    {"iso88593", encoding::iso_8859_3}, {"iso_8859-3", encoding::iso_8859_3},
    {"iso_8859-3:1988", encoding::iso_8859_3}, {"l3", encoding::iso_8859_3},
    {"latin3", encoding::iso_8859_3},

    {"csisolatin4", encoding::iso_8859_4}, {"iso-8859-4", encoding::iso_8859_4},
    {"iso-ir-110", encoding::iso_8859_4}, {"iso8859-4", encoding::iso_8859_4},
    {"iso88594", encoding::iso_8859_4}, {"iso_8859-4", encoding::iso_8859_4},
    {"iso_8859-4:1988", encoding::iso_8859_4}, {"l4", encoding::iso_8859_4},
    {"latin4", encoding::iso_8859_4},

    {"csisolatincyrillic", encoding::iso_8859_5}, {"cyrillic", encoding::iso_8859_5},
    {"iso-8859-5", encoding::iso_8859_5}, {"iso-ir-144", encoding::iso_8859_5},
    {"iso8859-5", encoding::iso_8859_5}, {"iso88595", encoding::iso_8859_5},
    {"iso_8859-5", encoding::iso_8859_5}, {"iso_8859-5:1988", encoding::iso_8859_5},

    {"arabic", encoding::iso_8859_6}, {"asmo-708", encoding::iso_8859_6},
    {"csiso88596e", encoding::iso_8859_6}, {"csiso88596i", encoding::iso_8859_6},
    {"csisolatinarabic", encoding::iso_8859_6}, {"ecma-114", encoding::iso_8859_6},
    {"iso-8859-6", encoding::iso_8859_6}, {"iso-8859-6-e", encoding::iso_8859_6},
    {"iso-8859-6-i", encoding::iso_8859_6}, {"iso-ir-127", encoding::iso_8859_6},
    {"iso8859-6", encoding::iso_8859_6}, {"iso88596", encoding::iso_8859_6},
    {"iso_8859-6", encoding::iso_8859_6}, {"iso_8859-6:1987", encoding::iso_8859_6},

    {"csisolatingreek", encoding::iso_8859_7}, {"ecma-118", encoding::iso_8859_7},
    {"elot_928", encoding::iso_8859_7}, {"greek", encoding::iso_8859_7},
    {"greek8", encoding::iso_8859_7}, {"iso-8859-7", encoding::iso_8859_7},
    {"iso-ir-126", encoding::iso_8859_7}, {"iso8859-7", encoding::iso_8859_7},
    {"iso88597", encoding::iso_8859_7}, {"iso_8859-7", encoding::iso_8859_7},
    {"iso_8859-7:1987", encoding::iso_8859_7}, {"sun_eu_greek", encoding::iso_8859_7},

    {"csiso88598e", encoding::iso_8859_8}, {"csisolatinhebrew", encoding::iso_8859_8},
    {"hebrew", encoding::iso_8859_8}, {"iso-8859-8", encoding::iso_8859_8},
    {"iso-8859-8-e", encoding::iso_8859_8}, {"iso-ir-138", encoding::iso_8859_8},
    {"iso8859-8", encoding::iso_8859_8}, {"iso88598", encoding::iso_8859_8},
    {"iso_8859-8", encoding::iso_8859_8}, {"iso_8859-8:1988", encoding::iso_8859_8},
    {"visual", encoding::iso_8859_8},

    {"csiso88598i", encoding::iso_8859_8_i}, {"iso-8859-8-i", encoding::iso_8859_8_i},
    {"logical", encoding::iso_8859_8_i},

    {"csisolatin6", encoding::iso_8859_10}, {"iso-8859-10", encoding::iso_8859_10},
    {"iso-ir-157", encoding::iso_8859_10}, {"iso8859-10", encoding::iso_8859_10},
    {"iso885910", encoding::iso_8859_10}, {"l6", encoding::iso_8859_10},
    {"latin6", encoding::iso_8859_10},

    {"iso-8859-13", encoding::iso_8859_13}, {"iso8859-13", encoding::iso_8859_13},
    {"iso885913", encoding::iso_8859_13},

    {"iso-8859-14", encoding::iso_8859_14}, {"iso8859-14", encoding::iso_8859_14},
    {"iso885914", encoding::iso_8859_14},

    {"csisolatin9", encoding::iso_8859_15}, {"iso-8859-15", encoding::iso_8859_15},
    {"iso8859-15", encoding::iso_8859_15}, {"iso885915", encoding::iso_8859_15},
    {"iso_8859-15", encoding::iso_8859_15}, {"l9", encoding::iso_8859_15},

    {"iso-8859-16", encoding::iso_8859_16},

    {"cskoi8r", encoding::koi8_r}, {"koi", encoding::koi8_r}, {"koi8", encoding::koi8_r},
    {"koi8-r", encoding::koi8_r}, {"koi8_r", encoding::koi8_r},

    {"koi8-ru", encoding::koi8_u}, {"koi8-u", encoding::koi8_u},

    {"csmacintosh", encoding::macintosh}, {"mac", encoding::macintosh},
    {"macintosh", encoding::macintosh}, {"x-mac-roman", encoding::macintosh},

    {"dos-874", encoding::windows_874}, {"iso-8859-11", encoding::windows_874},
    {"iso8859-11", encoding::windows_874}, {"iso885911", encoding::windows_874},
    {"tis-620", encoding::windows_874}, {"windows-874", encoding::windows_874},

    {"cp1250", encoding::windows_1250}, {"windows-1250", encoding::windows_1250},
    {"x-cp1250", encoding::windows_1250},

    {"cp1251", encoding::windows_1251}, {"windows-1251", encoding::windows_1251},
    {"x-cp1251", encoding::windows_1251},

    {"ansi_x3.4-1968", encoding::windows_1252}, {"ascii", encoding::windows_1252},
    {"cp1252", encoding::windows_1252}, {"cp819", encoding::windows_1252},
    {"csisolatin1", encoding::windows_1252}, {"ibm819", encoding::windows_1252},
    {"iso-8859-1", encoding::windows_1252}, {"iso-ir-100", encoding::windows_1252},
    {"iso8859-1", encoding::windows_1252}, {"iso88591", encoding::windows_1252},
    {"iso_8859-1", encoding::windows_1252}, {"iso_8859-1:1987", encoding::windows_1252},
    {"l1", encoding::windows_1252}, {"latin1", encoding::windows_1252},
    {"us-ascii", encoding::windows_1252}, {"windows-1252", encoding::windows_1252},
    {"x-cp1252", encoding::windows_1252},

    {"cp1253", encoding::windows_1253}, {"windows-1253", encoding::windows_1253},
    {"x-cp1253", encoding::windows_1253},

    {"cp1254", encoding::windows_1254}, {"csisolatin5", encoding::windows_1254},
    {"iso-8859-9", encoding::windows_1254}, {"iso-ir-148", encoding::windows_1254},
    {"iso8859-9", encoding::windows_1254}, {"iso88599", encoding::windows_1254},
    {"iso_8859-9", encoding::windows_1254}, {"iso_8859-9:1989", encoding::windows_1254},
    {"l5", encoding::windows_1254}, {"latin5", encoding::windows_1254},
    {"windows-1254", encoding::windows_1254}, {"x-cp1254", encoding::windows_1254},

    {"cp1255", encoding::windows_1255}, {"windows-1255", encoding::windows_1255},
    {"x-cp1255", encoding::windows_1255},

    {"cp1256", encoding::windows_1256}, {"windows-1256", encoding::windows_1256},
    {"x-cp1256", encoding::windows_1256},

    {"cp1257", encoding::windows_1257}, {"windows-1257", encoding::windows_1257},
    {"x-cp1257", encoding::windows_1257},

    {"cp1258", encoding::windows_1258}, {"windows-1258", encoding::windows_1258},
    {"x-cp1258", encoding::windows_1258},

    {"x-mac-cyrillic", encoding::x_mac_cyrillic}, {"x-mac-ukrainian", encoding::x_mac_cyrillic},

    {"chinese", encoding::gbk}, {"csgb2312", encoding::gbk}, {"csiso58gb231280", encoding::gbk},
    {"gb2312", encoding::gbk}, {"gb_2312", encoding::gbk}, {"gb_2312-80", encoding::gbk},
    {"gbk", encoding::gbk}, {"iso-ir-58", encoding::gbk}, {"x-gbk", encoding::gbk},

    {"gb18030", encoding::gb18030},

    {"big5", encoding::big5}, {"big5-hkscs", encoding::big5}, {"cn-big5", encoding::big5},
    {"csbig5", encoding::big5}, {"x-x-big5", encoding::big5},

    {"cseucpkdfmtjapanese", encoding::euc_jp}, {"euc-jp", encoding::euc_jp},
    {"x-euc-jp", encoding::euc_jp},

    {"csiso2022jp", encoding::iso_2022_jp}, {"iso-2022-jp", encoding::iso_2022_jp},

    {"csshiftjis", encoding::shift_jis}, {"ms932", encoding::shift_jis},
    {"ms_kanji", encoding::shift_jis}, {"shift-jis", encoding::shift_jis},
    {"shift_jis", encoding::shift_jis}, {"sjis", encoding::shift_jis},
    {"windows-31j", encoding::shift_jis}, {"x-sjis", encoding::shift_jis},

    {"cseuckr", encoding::euc_kr}, {"csksc56011987", encoding::euc_kr},
    {"euc-kr", encoding::euc_kr}, {"iso-ir-149", encoding::euc_kr}, {"korean", encoding::euc_kr},
    {"ks_c_5601-1987", encoding::euc_kr}, {"ks_c_5601-1989", encoding::euc_kr},
    {"ksc5601", encoding::euc_kr}, {"ksc_5601", encoding::euc_kr},
    {"windows-949", encoding::euc_kr},

    {"csiso2022kr", encoding::replacement}, {"hz-gb-2312", encoding::replacement},
    {"iso-2022-cn", encoding::replacement}, {"iso-2022-cn-ext", encoding::replacement},
    {"iso-2022-kr", encoding::replacement}, {"replacement", encoding::replacement},

    {"unicodefffe", encoding::utf_16be}, {"utf-16be", encoding::utf_16be},

    {"csunicode", encoding::utf_16le}, {"iso-10646-ucs-2", encoding::utf_16le},
    {"ucs-2", encoding::utf_16le}, {"unicode", encoding::utf_16le},
    {"unicodefeff", encoding::utf_16le}, {"utf-16", encoding::utf_16le},
    {"utf-16le", encoding::utf_16le},

    {"x-user-defined", encoding::x_user_defined},
};

// The binary search in `encoding_for_label` needs this order. Sorting at compile time leaves
// `label_list` free to stay grouped by encoding.
constexpr auto sorted_labels = [] {
  std::array<label_entry, std::size(label_list)> sorted{};
  std::ranges::copy(label_list, sorted.begin());
  std::ranges::sort(sorted, {}, &label_entry::label);
  return sorted;
}();
// After sorting, equal labels are neighbours, so looking at adjacent pairs finds any duplicate.
// With a duplicate, the encoding found for that label would depend on how the sort left the two.
static_assert(std::ranges::adjacent_find(sorted_labels, {}, &label_entry::label) == sorted_labels.end(),
              "a label is listed twice");

// Sizes the stack buffer in `encoding_for_label` and rejects longer input early. At present it is
// 19, from "cseucpkdfmtjapanese"; a longer label added to the list raises it by itself.
constexpr std::size_t longest_label =
    std::ranges::max(sorted_labels, {}, [](const label_entry& l) { return l.label.size(); }).label.size();

// Indexed by the numeric value of `encoding`, so the order here must follow the enumerators
// exactly.
constexpr std::string_view names[] = {
    "UTF-8",
    "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
    "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15",
    "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh", "windows-874", "windows-1250", "windows-1251",
    "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
    "windows-1258", "x-mac-cyrillic",
    "GBK", "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR",
    "replacement", "UTF-16BE", "UTF-16LE", "x-user-defined",
};
// Catches a missing or surplus name, provided `x_user_defined` stays the last enumerator. Two
// names in swapped places would still pass.
static_assert(std::size(names) == static_cast<std::size_t>(encoding::x_user_defined) + 1);

// The UTF-8 output of a multi-byte decoder. Two input bytes mostly make a three-byte
// character, hence the room reserved up front.
class utf8_out {
 public:
  // One and a half times the input covers two bytes becoming three: 100 bytes reserve 154. It is a
  // starting size and not a limit; half-width katakana in Shift_JIS grow from one byte to three,
  // and the string then reallocates.
  explicit utf8_out(std::size_t input_size) { text_.reserve(input_size + input_size / 2 + 4); }

  // Picks the shortest UTF-8 form by range. Surrogates and values above 0x10FFFF are not checked
  // here, so the decoders must not pass them. For example, 0x20AC falls in the three-byte branch
  // and gives 0xE2 0x82 0xAC.
  void put(char32_t cp) {
    if (cp < 0x80) {
      text_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      text_.append(b, 2);
    } else if (cp < 0x10000) {
      const char b[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (cp & 0x3F))};
      text_.append(b, 3);
    } else {
      // Four bytes carry 3 + 6 + 6 + 6 bits: 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
      const char b[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      text_.append(b, 4);
    }
  }

  // Moves the text out, so it is the last call on the object; each decoder makes it in its return
  // statement.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Both ends belong to the range. The decoders take their byte limits straight from the encoding's
// definition, such as 0x40 to 0x7E.
constexpr bool in(unsigned b, unsigned low, unsigned high) noexcept { return b >= low && b <= high; }

// The bytes of `bytes` as unsigned values, for the decoders' arithmetic.
class byte_reader {
 public:
  // Keeps pointers into `bytes` without copying, so the viewed memory must outlive the reader.
  // Reading as unsigned char keeps bytes from 0x80 up positive in the range tests and pointer
  // arithmetic.
  explicit byte_reader(std::string_view bytes) noexcept
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  [[nodiscard]] bool done() const noexcept { return p_ == end_; }
  // Lets a decoder check once that several more bytes are there before calling `next` that many
  // times.
  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  /// The next byte; only when not done().
  unsigned next() noexcept { return *p_++; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// A single-byte encoding's byte as UTF-8: up to three bytes and their count, 0 when the
// byte has no code point.
struct utf8_unit {
  // Places past `size` hold zero. They are still copied by `decode_single_byte` and then
  // overwritten or cut off.
  std::array<char, 3> bytes;
  std::uint8_t size;
};
using single_byte_map = std::array<utf8_unit, 256>;

// Maps follow the order of `detail::single_byte_tables`, which must match the order of the
// enumerators starting at `ibm866`. The tables cover bytes 0x80 to 0xFF; the lower half is ASCII
// in each of these encodings and is filled in here.
std::array<single_byte_map, 28> build_single_byte_maps() {
  std::array<single_byte_map, 28> maps{};
  for (std::size_t e = 0; e < maps.size(); ++e) {
    for (unsigned b = 0; b < 256; ++b) {
      const char32_t cp = b < 0x80 ? b : detail::single_byte_tables[e][b - 0x80];
      utf8_unit& u = maps[e][b];
      // This test comes before the one for 0 because byte 0 is a valid character of size 1; the
      // other way round it would be marked as having no code point.
      if (b < 0x80) {
        u = {{static_cast<char>(b), 0, 0}, 1};
      } else if (cp == 0) {
        u = {{0, 0, 0}, 0};
      } else if (cp < 0x800) {
        u = {{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}, 2};
      } else {
        // A unit has room for three bytes, so the tables may hold only code points below 0x10000.
        u = {{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))},
             3};
      }
    }
  }
  return maps;
}

// One table lookup per byte in each of two passes: the first finds the exact size (and
// any byte without a code point), the second writes.
std::optional<std::string> decode_single_byte(encoding e, std::string_view bytes) {
  // Built on the first call and shared afterwards; initialization of a function-local static is
  // thread-safe.
  static const auto maps = build_single_byte_maps();
  // The 28 single-byte enumerators must be consecutive from `ibm866`, which uses map 0. An
  // encoding outside that run would index past the maps.
  const single_byte_map& map = maps[static_cast<std::size_t>(e) - static_cast<std::size_t>(encoding::ibm866)];
  std::size_t size = 0;
  for (const char c : bytes) {
    const std::uint8_t n = map[static_cast<unsigned char>(c)].size;
    if (n == 0) return std::nullopt;
    size += n;
  }
  std::string text;
  // Each unit is copied whole, three bytes, which needs two bytes of room past the end.
  text.resize_and_overwrite(size + 2, [&](char* out, std::size_t) {
    for (const char c : bytes) {
      const utf8_unit& u = map[static_cast<unsigned char>(c)];
      // The fixed count of three avoids a copy of variable length. `out` advances by the real
      // size, so the next unit overwrites the surplus: for sizes 1 and 2 the copies cover offsets
      // 0 to 2 and 1 to 3, within the 3 + 2 bytes of room.
      std::memcpy(out, u.bytes.data(), u.bytes.size());
      out += u.size;
    }
    // Cuts off the two bytes of slack, so the string ends with the last real byte.
    return size;
  });
  return text;
}

// Cannot fail: bytes 0x80 to 0xFF map in order onto U+F780 to U+F7FF in the Private Use Area, and
// lower bytes stay ASCII.
std::optional<std::string> decode_x_user_defined(std::string_view bytes) {
  utf8_out out(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.put(b < 0x80 ? char32_t{b} : char32_t{0xF780} + b - 0x80);
  }
  return out.take();
}

// The code point of a four-byte gb18030 pointer, 0 when it has none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) noexcept {
  // Pointers between the two assigned stretches, and those past the end of Unicode, have no
  // character. The upper limit fits the next line: 1237575 - 189000 = 0xFFFFF, which added to
  // 0x10000 gives 0x10FFFF.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer >= 189000) return 0x10000 + (pointer - 189000);
  // `upper_bound` finds the first run starting after `pointer`, so the run before it is the one
  // that contains it. This needs the runs sorted by pointer and the first one starting at 0, or
  // `after - 1` would step before the table.
  const auto after = std::ranges::upper_bound(detail::gb18030_ranges, pointer, {}, &detail::gb18030_range::pointer);
  const auto& run = *(after - 1);
  // Within a run both numbers rise together: in a run starting at pointer 100 with code point
  // 0x1000, pointer 105 gives 0x1005.
  return run.code_point + (pointer - run.pointer);
}

// Serves both `gbk` and `gb18030`. The second byte tells the two-byte form from the four-byte
// form, so characters of one, two and four bytes mix freely.
std::optional<std::string> decode_gb18030(std::string_view bytes) {
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  while (!in_bytes.done()) {
    const unsigned first = in_bytes.next();
    if (first < 0x80) {
      out.put(first);
      continue;
    }
    // A lone 0x80 is the euro sign, a one-byte form that has to be taken before 0x80 could be
    // treated as a lead.
    if (first == 0x80) {
      out.put(0x20AC);
      continue;
    }
    // Leaves 0x81 to 0xFE as leads and rejects a lead with nothing after it; the `done` test must
    // come before the next read.
    if (first == 0xFF || in_bytes.done()) return std::nullopt;
    const unsigned second = in_bytes.next();
    // A digit as second byte marks the four-byte form. Two-byte trails start at 0x40, so the forms
    // cannot be confused.
    if (in(second, 0x30, 0x39)) {
      if (in_bytes.left() < 2) return std::nullopt;
      const unsigned third = in_bytes.next();
      const unsigned fourth = in_bytes.next();
      if (!in(third, 0x81, 0xFE) || !in(fourth, 0x30, 0x39)) return std::nullopt;
      // The four bytes are digits of a mixed-radix number with 126, 10, 126 and 10 values, hence
      // the weights 12600, 1260, 10 and 1. Bytes 0x90 0x30 0x81 0x30 give 15 * 12600 = 189000,
      // which is U+10000.
      const char32_t cp = gb18030_ranges_code_point((first - 0x81) * 12600 + (second - 0x30) * 1260 +
                                                    (third - 0x81) * 10 + (fourth - 0x30));
      if (cp == 0) return std::nullopt;
      out.put(cp);
      continue;
    }
    if (!in(second, 0x40, 0x7E) && !in(second, 0x80, 0xFE)) return std::nullopt;
    // Each lead has 190 trails: 63 from 0x40 to 0x7E and 127 from 0x80 to 0xFE. Subtracting 0x41
    // above the hole at 0x7F closes it, so 0x7E gives 62 and 0x80 gives 63. Bytes 0xB0 0xA1 give
    // 47 * 190 + 96 = 9026.
    const char16_t cp = detail::gb18030_table[(first - 0x81) * 190 + second - (second < 0x7F ? 0x40 : 0x41)];
    if (cp == 0) return std::nullopt;
    out.put(cp);
  }
  return out.take();
}

std::optional<std::string> decode_big5(std::string_view bytes) {
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  while (!in_bytes.done()) {
    const unsigned lead = in_bytes.next();
    if (lead < 0x80) {
      out.put(lead);
      continue;
    }
    if (!in(lead, 0x81, 0xFE) || in_bytes.done()) return std::nullopt;
    const unsigned trail = in_bytes.next();
    if (!in(trail, 0x40, 0x7E) && !in(trail, 0xA1, 0xFE)) return std::nullopt;
    // Each lead has 157 trails, 63 below the gap and 94 above it. Taking 0x62 from the upper ones
    // makes 0xA1 give 63, right after the 62 of 0x7E.
    const unsigned pointer = (lead - 0x81) * 157 + trail - (trail < 0x7F ? 0x40 : 0x62);
    // Four letters with two diacritics have no code point of their own.
    switch (pointer) {
      // Here `continue` goes on with the while loop, so the table lookup below is skipped. Bytes
      // 0x88 0x62 give 7 * 157 + 34 = 1133 and come out as a letter followed by a combining mark.
      case 1133: out.put(0x00CA), out.put(0x0304); continue;
      case 1135: out.put(0x00CA), out.put(0x030C); continue;
      case 1164: out.put(0x00EA), out.put(0x0304); continue;
      case 1166: out.put(0x00EA), out.put(0x030C); continue;
      default: break;
    }
    // Big5 with its HKSCS characters reaches beyond U+FFFF, so this lookup needs char32_t where
    // the others make do with char16_t.
    const char32_t cp = detail::big5_table[pointer];
    if (cp == 0) return std::nullopt;
    out.put(cp);
  }
  return out.take();
}

// Reads ASCII, half-width katakana after 0x8E, two-byte JIS X 0208 and three-byte JIS X 0212 after
// 0x8F. The last two share the row and cell arithmetic and differ in the table.
std::optional<std::string> decode_euc_jp(std::string_view bytes) {
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  while (!in_bytes.done()) {
    const unsigned lead = in_bytes.next();
    if (lead < 0x80) {
      out.put(lead);
      continue;
    }
    if ((lead != 0x8E && lead != 0x8F && !in(lead, 0xA1, 0xFE)) || in_bytes.done()) return std::nullopt;
    const unsigned second = in_bytes.next();
    if (lead == 0x8E) {
      if (!in(second, 0xA1, 0xDF)) return std::nullopt;
      // Trails 0xA1 to 0xDF map in order onto U+FF61 to U+FF9F.
      out.put(0xFF61 - 0xA1 + second);
      continue;
    }
    // 0x8F leads into JIS X 0212, whose row byte follows.
    const bool jis0212 = lead == 0x8F;
    // In the two-byte form the lead is itself the row and `second` is the cell. After 0x8F
    // everything moves on by one: `second` is the row and a third byte is the cell.
    const unsigned row = jis0212 ? second : lead;
    unsigned cell = second;
    if (jis0212) {
      if (!in(row, 0xA1, 0xFE) || in_bytes.done()) return std::nullopt;
      cell = in_bytes.next();
    }
    if (!in(row, 0xA1, 0xFE) || !in(cell, 0xA1, 0xFE)) return std::nullopt;
    // Rows and cells both count 94 from 0xA1. Bytes 0xA4 0xA2 give 3 * 94 + 1 = 283, which in JIS
    // X 0208 is U+3042.
    const unsigned pointer = (row - 0xA1) * 94 + cell - 0xA1;
    const char16_t cp = jis0212 ? detail::jis0212_table[pointer] : detail::jis0208_table[pointer];
    if (cp == 0) return std::nullopt;
    out.put(cp);
  }
  return out.take();
}

// A stateful encoding: escape sequences switch the mode, and the mode decides how the following
// bytes are read. Decoding starts in ASCII, and the text may end in any mode.
std::optional<std::string> decode_iso_2022_jp(std::string_view bytes) {
  enum class mode { ascii, roman, katakana, jis0208 };
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  mode state = mode::ascii;
  // Set by an escape sequence, cleared by output: two sequences in a row are an error.
  bool just_escaped = false;
  while (!in_bytes.done()) {
    const unsigned b = in_bytes.next();
    // Escapes are recognised before the mode is looked at, so they work in each mode between
    // characters. Inside a two-byte character 0x1B is out of range for the trail and fails.
    if (b == 0x1B) {
      if (in_bytes.left() < 2 || just_escaped) return std::nullopt;
      const unsigned first = in_bytes.next();
      const unsigned second = in_bytes.next();
      if (first == 0x28 && second == 0x42) {
        state = mode::ascii;
      } else if (first == 0x28 && second == 0x4A) {
        state = mode::roman;
      } else if (first == 0x28 && second == 0x49) {
        state = mode::katakana;
      } else if (first == 0x24 && (second == 0x40 || second == 0x42)) {
        // Both escapes for JIS X 0208 lead to the same mode and table.
        state = mode::jis0208;
      } else {
        return std::nullopt;
      }
      just_escaped = true;
      continue;
    }
    just_escaped = false;
    switch (state) {
      case mode::ascii:
      case mode::roman:
        // Shift-out and shift-in (0x0E and 0x0F) are refused, as are bytes with the top bit set,
        // since this encoding uses seven bits.
        if (b > 0x7F || b == 0x0E || b == 0x0F) return std::nullopt;
        // The Roman set differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
        // overline.
        if (state == mode::roman && b == 0x5C) {
          out.put(0x00A5);
        } else if (state == mode::roman && b == 0x7E) {
          out.put(0x203E);
        } else {
          out.put(b);
        }
        break;
      case mode::katakana:
        if (!in(b, 0x21, 0x5F)) return std::nullopt;
        out.put(0xFF61 - 0x21 + b);
        break;
      case mode::jis0208: {
        if (!in(b, 0x21, 0x7E) || in_bytes.done()) return std::nullopt;
        const unsigned trail = in_bytes.next();
        if (!in(trail, 0x21, 0x7E)) return std::nullopt;
        // The same rows and cells as in EUC-JP, but counted from 0x21: bytes 0x24 0x22 give 3 * 94
        // + 1 = 283 again.
        const char16_t cp = detail::jis0208_table[(b - 0x21) * 94 + trail - 0x21];
        if (cp == 0) return std::nullopt;
        out.put(cp);
        break;
      }
    }
  }
  return out.take();
}

std::optional<std::string> decode_shift_jis(std::string_view bytes) {
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  while (!in_bytes.done()) {
    const unsigned lead = in_bytes.next();
    // 0x80 passes through as U+0080 and is not a lead, which is why the test is `<=` here and `<`
    // in the other decoders.
    if (lead <= 0x80) {
      out.put(lead);
      continue;
    }
    // Half-width katakana take a single byte in this encoding. They lie between the two ranges of
    // leads, so they must be handled before the lead check below.
    if (in(lead, 0xA1, 0xDF)) {
      out.put(0xFF61 - 0xA1 + lead);
      continue;
    }
    if ((!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) || in_bytes.done()) return std::nullopt;
    const unsigned trail = in_bytes.next();
    if (!in(trail, 0x40, 0x7E) && !in(trail, 0x80, 0xFC)) return std::nullopt;
    // Each lead has 188 trails with a hole at 0x7F. The second range of leads continues the first:
    // 0x9F gives 30 and 0xE0 gives 31. Bytes 0x82 0xA0 give 188 + 95 = 283, the same pointer as
    // U+3042 has in EUC-JP.
    const unsigned pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
    // The user-defined area maps onto the Private Use Area.
    if (in(pointer, 8836, 10715)) {
      // Leads 0xF0 to 0xF9 land here, 10 * 188 = 1880 pointers: 8836 becomes U+E000 and 10715
      // becomes U+E757.
      out.put(0xE000 - 8836 + pointer);
      continue;
    }
    // Leads 0xFA to 0xFC give pointers 10716 to 11279, so the table must reach beyond the 94 by 94
    // grid that EUC-JP and ISO-2022-JP index.
    const char16_t cp = detail::jis0208_table[pointer];
    if (cp == 0) return std::nullopt;
    out.put(cp);
  }
  return out.take();
}

std::optional<std::string> decode_euc_kr(std::string_view bytes) {
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  while (!in_bytes.done()) {
    const unsigned lead = in_bytes.next();
    if (lead < 0x80) {
      out.put(lead);
      continue;
    }
    if (!in(lead, 0x81, 0xFE) || in_bytes.done()) return std::nullopt;
    const unsigned trail = in_bytes.next();
    if (!in(trail, 0x41, 0xFE)) return std::nullopt;
    // Trails form one unbroken range of 190 values, so no hole has to be closed; unassigned ones
    // within it show up as 0 in the table. Bytes 0xB0 0xA1 give 47 * 190 + 96 = 9026.
    const char16_t cp = detail::euc_kr_table[(lead - 0x81) * 190 + trail - 0x41];
    if (cp == 0) return std::nullopt;
    out.put(cp);
  }
  return out.take();
}

std::optional<std::string> decode_utf_16(std::string_view bytes, bool big_endian) {
  // An even length lets `unit` read two bytes whenever the reader is not done, without a check of
  // its own.
  if (bytes.size() % 2 != 0) return std::nullopt;
  utf8_out out(bytes.size());
  byte_reader in_bytes(bytes);
  const auto unit = [&] {
    const unsigned a = in_bytes.next();
    const unsigned b = in_bytes.next();
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  while (!in_bytes.done()) {
    const unsigned u = unit();
    // A low surrogate may appear only as the second half of a pair, which is read further down;
    // met here it has no partner.
    if (in(u, 0xDC00, 0xDFFF)) return std::nullopt;
    if (!in(u, 0xD800, 0xDBFF)) {
      out.put(u);
      continue;
    }
    if (in_bytes.done()) return std::nullopt;
    const unsigned low = unit();
    if (!in(low, 0xDC00, 0xDFFF)) return std::nullopt;
    // Each surrogate carries ten bits, and the pair counts from 0x10000: 0xD83D 0xDE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
    out.put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
  }
  return out.take();
}

}  // namespace

// The label is trimmed, lowered into a stack buffer and searched for, without allocating; "LATIN1"
// thus finds `windows_1252`. An unknown label gives nullopt.
std::optional<encoding> encoding_for_label(std::string_view label) noexcept {
  label = text::trim_ascii_whitespace(label);
  // The length check is also what keeps the `transform` below within `lower`.
  if (label.empty() || label.size() > longest_label) return std::nullopt;
  std::array<char, longest_label> lower{};
  std::ranges::transform(label, lower.begin(), text::ascii_lower);
  const std::string_view key(lower.data(), label.size());
  const auto it = std::ranges::lower_bound(sorted_labels, key, {}, &label_entry::label);
  // `lower_bound` stops at the first label not less than `key`, which may be a different label, so
  // equality has to be tested as well.
  if (it == sorted_labels.end() || it->label != key) return std::nullopt;
  return it->enc;
}

// A value outside the enumerators gives an empty view instead of a read past the table.
std::string_view encoding_name(encoding e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < std::size(names) ? names[i] : std::string_view();
}

// An empty input gives an empty string in each encoding, so callers must test the optional itself
// and not the length of its text.
std::optional<std::string> decode_to_utf8(encoding e, std::string_view bytes) {
  switch (e) {
    case encoding::utf_8:
      if (!text::is_valid_utf8(bytes)) return std::nullopt;
      return std::string(bytes);
    case encoding::gbk:
    case encoding::gb18030:
      return decode_gb18030(bytes);
    case encoding::big5:
      return decode_big5(bytes);
    case encoding::euc_jp:
      return decode_euc_jp(bytes);
    case encoding::iso_2022_jp:
      return decode_iso_2022_jp(bytes);
    case encoding::shift_jis:
      return decode_shift_jis(bytes);
    case encoding::euc_kr:
      return decode_euc_kr(bytes);
    case encoding::replacement:
      // Its decoder turns any input into a single error; only the empty input is clean.
      if (!bytes.empty()) return std::nullopt;
      return std::string();
    case encoding::utf_16be:
      return decode_utf_16(bytes, true);
    case encoding::utf_16le:
      return decode_utf_16(bytes, false);
    case encoding::x_user_defined:
      return decode_x_user_defined(bytes);
    // Takes the single-byte encodings. A new enumerator of another kind needs its own case above,
    // since `decode_single_byte` does not check that its map exists.
    default:
      return decode_single_byte(e, bytes);
  }
}

}  // namespace tolvek::http
