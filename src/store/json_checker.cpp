// The general JSON checker: any line read by simdjson under the record rules,
// for the lines that the fast path does not take, and the decoding of a JSON
// string's escapes.
#include "store/detail/line_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tolvek::store::detail {
namespace ondemand = simdjson::ondemand;
namespace {

// The order is a contract: a name's index here is the field number in read_field, the slot in
// read_object's seen, and the position of the value when a record is written as an array.
constexpr std::array<std::string_view, 4> field_names{"name", "crypt", "date", "id"};

// Deeper nesting than this in a skipped member is refused rather than followed, so
// that no line can exhaust the stack; simdjson's own parser stops at the same depth.
constexpr int max_depth = static_cast<int>(simdjson::DEFAULT_MAX_DEPTH);

// JSON allows just these four; std::isspace would also let vertical tab and form feed through.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A raw token from simdjson can carry the white space that follows it, so for {"id": 12 } the
// token "12 " must become "12" before the grammar or from_chars judges its end.
std::string_view trim_end(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) {
    token.remove_suffix(1);
  }
  return token;
}

// An id must be whole; for a skipped member all that counts is that the form is not invalid.
enum class number_form { invalid, negative, fractional, whole };

// The number grammar of RFC 8259, checked here because simdjson refuses valid
// numbers it cannot represent (1e999, integers beyond 64 bits), and a skipped
// member may hold any of them.
number_form classify_number(std::string_view t) {
  std::size_t i = 0;
  const auto digit = [&] { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  const bool negative = i < t.size() && t[i] == '-';
  if (negative) {
    ++i;
  }
  // A leading zero is the entire integer part: for "012" the scan stops at index 1, and the length
  // test at the end refuses the leftover "12".
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digit()) {
    while (digit()) {
      ++i;
    }
  } else {
    return number_form::invalid;
  }
  // One digit or more, as a fraction and an exponent need.
  const auto digits = [&] {
    const std::size_t from = i;
    while (digit()) {
      ++i;
    }
    return i > from;
  };
  bool fractional = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) {
      return number_form::invalid;
    }
    fractional = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return number_form::invalid;
    }
    fractional = true;
  }
  // Leftover text makes the token invalid even after a good number, as in "1.5x".
  if (i != t.size()) {
    return number_form::invalid;
  }
  // The sign outranks the fraction, so "-1.5" is negative. An exponent makes "1e2" fractional
  // although its value is 100, which keeps such spellings out of the id.
  return negative ? number_form::negative : fractional ? number_form::fractional : number_form::whole;
}

std::string_view type_name(ondemand::json_type t) {
  switch (t) {
    case ondemand::json_type::array: return "array";
    case ondemand::json_type::object: return "object";
    case ondemand::json_type::number: return "number";
    case ondemand::json_type::string: return "string";
    case ondemand::json_type::boolean: return "boolean";
    case ondemand::json_type::null: return "null";
  }
  return "value";
}

std::string json_fault(simdjson::error_code e) {
  return std::string("not valid JSON (") + simdjson::error_message(e) + ")";
}

std::string field_fault(std::size_t field, std::string_view what) {
  std::string out = "field `";
  out.append(field_names[field]).append("`: ").append(what);
  return out;
}

// Takes a scalar the way simdjson would, with our own number grammar.
simdjson::error_code check_scalar(ondemand::json_type t, std::string_view raw, auto& v) {
  switch (t) {
    case ondemand::json_type::string: {
      std::string_view s;
      // Taking the string is what makes simdjson check its escapes; the decoded text is dropped.
      return v.get_string().get(s);
    }
    case ondemand::json_type::number:
      // The number is judged from its text and not taken from simdjson, so 1e999 passes here while
      // "1." does not.
      return classify_number(trim_end(raw)) == number_form::invalid ? simdjson::NUMBER_ERROR : simdjson::SUCCESS;
    case ondemand::json_type::boolean: {
      bool b = false;
      // The token's first letter picks the error, so a misspelt true and a misspelt false are
      // reported apart.
      if (v.get_bool().get(b) != simdjson::SUCCESS) {
        return raw.starts_with('t') ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::null: {
      bool null = false;
      // A token that starts like null but is something else may come back as false without an
      // error, so both outcomes count as a bad atom.
      if (v.is_null().get(null) != simdjson::SUCCESS || !null) {
        return simdjson::N_ATOM_ERROR;
      }
      return simdjson::SUCCESS;
    }
    default: return simdjson::INCORRECT_TYPE;
  }
}

// Declared ahead because check_items and check_value call each other, one level deeper at each
// container.
simdjson::error_code check_value(ondemand::value v, int depth);

// The value of an object's member, its key read (and so checked) on the way.
simdjson::error_code value_of(simdjson::simdjson_result<ondemand::field> member, ondemand::value& out) {
  ondemand::field field;
  std::string_view key;
  if (auto e = std::move(member).get(field)) {
    return e;
  }
  if (auto e = field.unescaped_key().get(key)) {
    return e;
  }
  out = field.value();
  return simdjson::SUCCESS;
}

// An array's element.
simdjson::error_code value_of(simdjson::simdjson_result<ondemand::value> element, ondemand::value& out) {
  return std::move(element).get(out);
}

// Checks every value of an object or an array, one level below `depth`.
template <class Container>
simdjson::error_code check_items(Container& items, int depth) {
  // The container decides which value_of overload runs: an object yields fields, whose keys need
  // checking too, and an array yields bare values. Each item is checked before the loop moves on,
  // since the reader only goes forward.
  for (auto each : items) {
    ondemand::value item;
    if (auto e = value_of(std::move(each), item)) {
      return e;
    }
    if (auto e = check_value(item, depth + 1)) {
      return e;
    }
  }
  return simdjson::SUCCESS;
}

// Walks a value whose contents are skipped, so that it is checked all the way
// down: simdjson's reader validates only what is taken from it.
simdjson::error_code check_value(ondemand::value v, int depth) {
  // Tested before the value is opened, so the recursion is bounded. A skipped member starts at
  // depth 1: in [[7]] the outer array is at 1, the inner at 2 and the 7 at 3.
  if (depth > max_depth) {
    return simdjson::DEPTH_ERROR;
  }
  ondemand::json_type t;
  if (auto e = v.type().get(t)) {
    return e;
  }
  if (t == ondemand::json_type::object) {
    ondemand::object object;
    if (auto e = v.get_object().get(object)) {
      return e;
    }
    return check_items(object, depth);
  }
  if (t == ondemand::json_type::array) {
    ondemand::array array;
    if (auto e = v.get_array().get(array)) {
      return e;
    }
    return check_items(array, depth);
  }
  // The type is told from the first character alone, so a token like "trux" arrives here as a
  // boolean and is refused by check_scalar.
  return check_scalar(t, v.raw_json_token(), v);
}

// Reads field number `field` (in declaration order) from its value.
std::optional<std::string> read_field(std::size_t field, ondemand::value v, line_record& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) {
    return json_fault(e);
  }
  // Fields 0 to 2 are the strings and field 3 is the id; callers must pass an index below 4.
  if (field < 3) {
    if (t != ondemand::json_type::string) {
      return field_fault(field, std::string("invalid type: ").append(type_name(t)).append(", expected a string"));
    }
    std::string_view text;
    // The text comes back with its escapes decoded, in the parser's own buffer, which is reused
    // when the parser starts on another line.
    if (auto e = v.get_string().get(text)) {
      return json_fault(e);
    }
    (field == 0 ? out.post.name : field == 1 ? out.post.crypt : out.post.date) = text;
    return std::nullopt;
  }
  if (t != ondemand::json_type::number) {
    return field_fault(field, std::string("invalid type: ")
                                  .append(type_name(t))
                                  .append(", expected an unsigned 64-bit integer"));
  }
  // simdjson reads "-0" as the integer 0, so the sign is judged from the text.
  const std::string_view digits = trim_end(v.raw_json_token());
  switch (classify_number(digits)) {
    case number_form::invalid: return json_fault(simdjson::NUMBER_ERROR);
    case number_form::negative: return field_fault(field, "negative number, expected an unsigned 64-bit integer");
    case number_form::fractional:
      return field_fault(field, "fraction or exponent, expected an unsigned 64-bit integer");
    case number_form::whole: break;
  }
  // The grammar has passed by now, so what can still fail is the range: 18446744073709551615 is
  // taken and 18446744073709551616 is refused.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.post.id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return field_fault(field, "number above 18446744073709551615");
  }
  // These digits are a view into the text that was parsed, which is the padded copy when
  // read_general had to make one.
  out.id_digits = digits;
  return std::nullopt;
}

std::optional<std::string> read_object(ondemand::object object, line_record& out) {
  std::array<bool, 4> seen{};
  for (auto member : object) {
    ondemand::field field;
    std::string_view key;
    if (auto e = std::move(member).get(field)) {
      return json_fault(e);
    }
    if (auto e = field.unescaped_key().get(key)) {
      return json_fault(e);
    }
    const auto* known = std::find(field_names.begin(), field_names.end(), key);
    // An unknown member is allowed, and may even repeat, but its value must still be valid JSON to
    // the bottom.
    if (known == field_names.end()) {
      if (auto e = check_value(field.value(), 1)) {
        return json_fault(e);
      }
      continue;
    }
    const auto index = static_cast<std::size_t>(known - field_names.begin());
    // A repeated field is refused before its second value is read, so neither the first nor the
    // last one silently wins.
    if (seen[index]) {
      return std::string("duplicate field `").append(*known).append("`");
    }
    seen[index] = true;
    if (auto fault = read_field(index, field.value(), out)) {
      return fault;
    }
  }
  // Reports the first absent field in the order of field_names, whatever order the line used.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) {
      return std::string("missing field `").append(field_names[i]).append("`");
    }
  }
  return std::nullopt;
}

// The positional form of a record: ["n","c","d",7] fills name, crypt, date and id in that order.
std::optional<std::string> read_array(ondemand::array array, line_record& out) {
  std::size_t count = 0;
  for (auto element : array) {
    ondemand::value item;
    if (auto e = element.get(item)) {
      return json_fault(e);
    }
    // Surplus elements are still checked and counted, so bad JSON in a fifth element is reported
    // ahead of the wrong length, and six good ones give "invalid length 6".
    if (count < field_names.size()) {
      if (auto fault = read_field(count, item, out)) {
        return fault;
      }
    } else if (auto e = check_value(item, 1)) {
      return json_fault(e);
    }
    ++count;
  }
  if (count != field_names.size()) {
    return "invalid length " + std::to_string(count) + ", expected struct EncryptedPost with 4 elements";
  }
  return std::nullopt;
}

}  // namespace

// Plain text tests come first, then the parse, then a choice by the type of the top value. The
// readable count runs from the start of the line and may reach past its end.
std::expected<line_record, std::string> line_reader::read_general(std::string_view line, std::size_t readable,
                                                                  std::uint64_t whole_size) {
  if (line.empty()) {
    return std::unexpected("empty line");
  }
  // This test is also true of an empty line, which is why that case is answered before it.
  if (std::all_of(line.begin(), line.end(), is_json_space)) {
    return std::unexpected("white space only");
  }
  if (line.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("starts with a byte order mark");
  }
  // The JSON reader refuses a line of more bytes than it can index.
  if (whole_size > parser_.max_capacity()) {
    return std::unexpected(json_fault(simdjson::CAPACITY));
  }
  const char* data = line.data();
  // simdjson may read SIMDJSON_PADDING bytes past the end of the line. Where the caller's buffer
  // does not reach that far, the line moves to copy_, which must stay unchanged while the document
  // is read.
  if (readable < line.size() + simdjson::SIMDJSON_PADDING) {
    copy_.assign(line);
    copy_.append(simdjson::SIMDJSON_PADDING, ' ');
    data = copy_.data();
    readable = copy_.size();
  }
  ondemand::document doc;
  // The document borrows both the parser and the text, so a parser serves one line at a time.
  if (auto e = parser_.iterate(data, line.size(), readable).get(doc)) {
    return std::unexpected(json_fault(e));
  }
  ondemand::json_type t;
  if (auto e = doc.type().get(t)) {
    return std::unexpected(json_fault(e));
  }
  line_record out;
  std::optional<std::string> fault;
  if (t == ondemand::json_type::object) {
    ondemand::object object;
    const auto e = doc.get_object().get(object);
    fault = e ? json_fault(e) : read_object(object, out);
  } else if (t == ondemand::json_type::array) {
    ondemand::array array;
    const auto e = doc.get_array().get(array);
    fault = e ? json_fault(e) : read_array(array, out);
  } else {
    // A lone scalar is no record, but it is checked so that the message fits: 42 gives the wrong
    // type, while 4x2 is not valid JSON.
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) {
      return std::unexpected(json_fault(e));
    }
    if (auto e = check_scalar(t, raw, doc)) {
      return std::unexpected(json_fault(e));
    }
    return std::unexpected(std::string("invalid type: ").append(type_name(t)).append(", expected struct EncryptedPost"));
  }
  if (fault) {
    return std::unexpected(std::move(*fault));
  }
  // A location without an error means text remains after the closing bracket, as in two objects on
  // one line; reading the first value alone would not notice it.
  if (!doc.current_location().error()) {
    return std::unexpected("trailing characters after the value");
  }
  return out;
}

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate, which decode_json_string sees to. For
// 0xE9 the two bytes are 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads four bytes without a bounds test, so the caller must know they are there. On failure the
// output holds a partial value.
bool hex4(const char* p, std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) {
      return false;
    }
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

}  // namespace

// Takes the text between the quotes and appends to what the output already holds; after a failure
// the part decoded so far stays in it. No escape decodes to more bytes than it was written with,
// so one reservation is enough.
bool decode_json_string(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = raw.find('\\', i);
    // Without another backslash the length is huge and substr cuts it to the rest of the text.
    out.append(raw.substr(i, slash - i));
    if (slash == std::string_view::npos) {
      break;
    }
    if (slash + 1 >= raw.size()) {
      return false;
    }
    // Moves past the backslash and its letter, to at most the end of the text, so the subtractions
    // from raw.size() below cannot wrap.
    i = slash + 2;
    // A zero means no one-character escape, which leaves the hexadecimal form or a fault to the
    // switch.
    if (const char c = raw[slash + 1] == '/' ? '/' : short_escape(raw[slash + 1]); c != 0) {
      out.push_back(c);
      continue;
    }
    switch (raw[slash + 1]) {
      case 'u': {
        std::uint32_t cp = 0;
        if (raw.size() - i < 4 || !hex4(raw.data() + i, cp)) {
          return false;
        }
        i += 4;
        // A low surrogate is valid only as the second half of a pair, and a pair is consumed whole
        // below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          // The size test stands first because the others index the next six bytes, which must be
          // a second escape holding a low surrogate.
          if (raw.size() - i < 6 || raw[i] != '\\' || raw[i + 1] != 'u' || !hex4(raw.data() + i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace tolvek::store::detail
