// The fast path's checked reading: any line in the writer's form, escapes in its
// texts and ids of any length included, for the lines that read_plain (in
// line_reader.hpp) leaves, and the fast path as one call for callers outside
// the pass's line loop.
#include "store/detail/line_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tolvek::store::detail {
namespace {

// Whether the N bytes at `p` are those of `literal`, by two loads of a Word
// that may overlap.
template <class Word, std::size_t N>
bool same_words(const char* p, const char* literal) {
  Word a = 0, b = 0, x = 0, y = 0;
  std::memcpy(&a, p, sizeof(Word));
  std::memcpy(&b, p + N - sizeof(Word), sizeof(Word));
  std::memcpy(&x, literal, sizeof(Word));
  std::memcpy(&y, literal + N - sizeof(Word), sizeof(Word));
  return ((a ^ x) | (b ^ y)) == 0;
}

// The same in words of 8 bytes or of 4 (N from 4 to 16).
template <std::size_t N>
bool same_bytes(const char* p, const char (&literal)[N + 1]) {
  static_assert(N >= 4 && N <= 16);
  if constexpr (N >= 8) {
    return same_words<std::uint64_t, N>(p, literal);
  } else {
    return same_words<std::uint32_t, N>(p, literal);
  }
}

// Moves `p` past `literal` when the text at `p` is that literal.
template <std::size_t N>
bool take(const char*& p, const char* end, const char (&literal)[N]) {
  if (static_cast<std::size_t>(end - p) < N - 1 || !same_bytes<N - 1>(p, literal)) {
    return false;
  }
  p += N - 1;
  return true;
}

}  // namespace

namespace {

// The next stop from `q` on that is not a byte above 0x7F, or one at `end` or
// past it.
const char* next_ascii_stop(const char* q, const char* end, stop_view stops) {
  while (q < end && static_cast<unsigned char>(*q) > 0x7F) {
    q = stops.next(q + 1);
  }
  return q;
}

}  // namespace

const char* line_reader::read_string_rest(const char* p, const char* q, const char* end, stop_view stops,
                                          std::string_view& out, std::string& decoded) {
  q = next_ascii_stop(q, end, stops);
  if (q >= end) {
    return nullptr;
  }
  if (*q == '"') {
    out = {p, static_cast<std::size_t>(q - p)};
    return q + 1;
  }
  decoded.assign(p, q);
  // Only the escapes that the writer makes; any other stays with the general path.
  while (*q == '\\') {
    if (end - q < 2) {
      return nullptr;
    }
    if (const char c = short_escape(q[1]); c != 0) {
      decoded.push_back(c);
      q += 2;
    } else if (q[1] == 'u') {
      if (end - q < 6 || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1')) {
        return nullptr;
      }
      const char h = q[5];
      int low = 0;
      if (h >= '0' && h <= '9') {
        low = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        low = h - 'a' + 10;
      } else {
        return nullptr;
      }
      decoded.push_back(static_cast<char>((q[4] - '0') * 16 + low));
      q += 6;
    } else {
      return nullptr;
    }
    const char* r = next_ascii_stop(stops.next(q), end, stops);
    if (r >= end) {
      return nullptr;
    }
    decoded.append(q, r);
    q = r;
  }
  if (*q != '"') {
    return nullptr;
  }
  out = decoded;
  return q + 1;
}

template <bool Value>
const char* line_reader::read_checked(const char* p, const char* end, stop_view stops, line_record& out) {
  if (!take(p, end, "{\"name\":\"") || !(p = read_string(p, end, stops, out.post.name, name_)) ||
      !take(p, end, ",\"crypt\":\"") || !(p = read_string(p, end, stops, out.post.crypt, crypt_)) ||
      !take(p, end, ",\"date\":\"") || !(p = read_string(p, end, stops, out.post.date, date_)) ||
      !take(p, end, ",\"id\":")) {
    return nullptr;
  }
  // Digits and the closing brace are no stops: the next stop ends the line.
  const char* const digits = p;
  const char* const line_end = std::min(stops.next(p), end);
  const char* const brace = line_end - 1;
  const auto count = static_cast<std::size_t>(brace - digits);
  std::uint64_t id = 0;
  if (brace < digits || *brace != '}' || (count > 1 && *digits == '0') ||
      !(Value ? read_id(digits, count, id) : valid_id(digits, count))) {
    return nullptr;
  }
  out.post.id = id;
  out.id_digits = {digits, count};
  if (line_end == end) {
    return end;
  }
  if (*line_end == '\n') {
    return line_end + 1;
  }
  if (*line_end == '\r' && end - line_end >= 2 && line_end[1] == '\n') {
    return line_end + 2;
  }
  return nullptr;
}


template <bool Value>
const char* line_reader::read_fast(const char* p, const char* end, const stop_map& map, line_record& out) {
  const stop_view stops = map.view();
  if (const char* next = read_plain<Value>(p, end, stops, out)) [[likely]] {
    return next;
  }
  return read_checked<Value>(p, end, stops, out);
}

template const char* line_reader::read_checked<true>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_checked<false>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_fast<true>(const char*, const char*, const stop_map&, line_record&);
template const char* line_reader::read_fast<false>(const char*, const char*, const stop_map&, line_record&);

}  // namespace tolvek::store::detail
