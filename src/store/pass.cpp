// The store pass, the code that runs for every line of every reading: blocks of
// whole lines from a byte source, the structural scan of each block (scan.hpp),
// which checks its UTF-8 as well, the line loop, and the fast path that takes a
// line in the writer's exact compact form from the scan's bitmap and the kernels
// of kernels.hpp. A line that the fast path declines goes to the
// general path (general_path.cpp). The fast path is in this file so that the
// line loop compiles it in.
#include "store/detail/kernels.hpp"
#include "store/detail/reader.hpp"
#include "store/detail/scan.hpp"
#include "store/detail/table.hpp"
#include "text/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace tolvek::store::detail {
namespace {

// The buffer of the blocks, from the heap: it serves every block of a pass, so
// that the pass stays in the cache and touches no fresh memory per block.
class block_buffer {
 public:
  explicit block_buffer(std::size_t size) : data_(static_cast<char*>(std::malloc(size))) {
    if (data_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  block_buffer(const block_buffer&) = delete;
  block_buffer& operator=(const block_buffer&) = delete;
  ~block_buffer() { std::free(data_); }

  [[nodiscard]] char* data() const { return data_; }

 private:
  char* data_;
};

// Reads a source in blocks of whole lines into one buffer that serves every
// block. A block ends just after a line feed, or at the end of the text. A line
// longer than the buffer is never held whole: its block is the buffer full of
// its first bytes (long_line()), and the rest of it comes a buffer at a time
// through next(false), which hands over whatever the buffer holds. Either
// kind of call may give back the end of what it handed over (keep_from),
// which then comes first in the next block.
//
// Each block, the part of a line carried over from the last one included,
// starts where read_start puts its first byte.
//
// A source whose text is in memory already is one block, read where it lies.
class block_reader {
 public:
  block_reader(byte_source& source, std::size_t block_size)
      : source_(source),
        in_place_(source.in_place()),
        // Room for at least a few bytes after the ones a piece gives back.
        capacity_(in_place_ ? 1 : std::max<std::size_t>(std::min(block_size, source.remaining()), min_capacity)),
        bytes_(capacity_ + slack) {}

  /// The next block, empty at the end of the text; with `lines` false, the
  /// next piece of the text, whatever it holds. It stays valid, with 64
  /// readable bytes after it, until the next call.
  std::expected<std::string_view, std::string> next(bool lines = true) {
    if (in_place_) {
      return next_in_place();
    }
    const std::size_t kept = filled_ - taken_;
    offset_ += taken_;
    const std::size_t start = read_start(bytes_.data(), offset_);
    std::memmove(bytes_.data() + start, bytes_.data() + start_ + taken_, kept);
    start_ = start;
    filled_ = kept;
    taken_ = 0;
    long_ = false;
    while (!at_end_ && filled_ < capacity_) {
      auto got = source_.read(block() + filled_, capacity_ - filled_);
      if (!got) {
        return std::unexpected(std::move(got.error()));
      }
      at_end_ = *got == 0;
      filled_ += *got;
    }
    // A full buffer of a source with nothing more to give is the end too.
    at_end_ = at_end_ || source_.remaining() == 0;
    taken_ = filled_;
    if (lines && !at_end_) {
      if (const auto* lf = static_cast<const char*>(memrchr(block(), '\n', filled_))) {
        taken_ = static_cast<std::size_t>(lf + 1 - block());
      } else {
        long_ = true;
      }
    }
    std::memset(block() + filled_, ' ', padding);
    return std::string_view(block(), taken_);
  }

  /// Whether the block is the start of a line longer than the buffer.
  [[nodiscard]] bool long_line() const { return long_; }
  /// Whether nothing follows the current block but the bytes it gives back.
  [[nodiscard]] bool at_end() const { return at_end_; }
  /// The bytes of the current block from `n` on come again in the next.
  void keep_from(std::size_t n) { taken_ = n; }

  /// Offset in the whole text of the current block.
  [[nodiscard]] std::size_t offset() const { return offset_; }
  /// The most that the whole text can hold: what was read and what can follow.
  [[nodiscard]] std::size_t size_bound() const {
    return in_place_ ? in_place_->size() : offset_ + filled_ + source_.remaining();
  }
  [[nodiscard]] std::size_t readable_from(const char* p) const {
    const char* const end = in_place_ ? in_place_->data() + in_place_->size() : block() + filled_;
    return static_cast<std::size_t>(end - p) + padding;
  }

 private:
  std::string_view next_in_place() {
    if (at_end_) {
      offset_ = in_place_->size();
      return {};
    }
    at_end_ = true;
    std::memset(in_place_->data() + in_place_->size(), ' ', padding);
    return {in_place_->data(), in_place_->size()};
  }

  static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;
  // Room for the padding and for the block's start.
  static constexpr std::size_t slack = padding + read_alignment;
  static constexpr std::size_t min_capacity = 16;

  [[nodiscard]] char* block() const { return bytes_.data() + start_; }

  byte_source& source_;
  std::optional<std::span<char>> in_place_;
  std::size_t capacity_;
  block_buffer bytes_;
  std::size_t start_ = 0;   // where the current block starts in the buffer
  std::size_t filled_ = 0;  // bytes read into the buffer from there
  std::size_t taken_ = 0;   // of which the current block
  std::size_t offset_ = 0;
  bool at_end_ = false;
  bool long_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The fast path

namespace {

// Whether the N bytes at `p` are those of `literal`, by two loads that may
// overlap (N from 4 to 16).
template <std::size_t N>
bool same_bytes(const char* p, const char (&literal)[N + 1]) {
  static_assert(N >= 4 && N <= 16);
  if constexpr (N >= 8) {
    std::uint64_t a = 0, b = 0, x = 0, y = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + N - 8, 8);
    std::memcpy(&x, literal, 8);
    std::memcpy(&y, literal + N - 8, 8);
    return ((a ^ x) | (b ^ y)) == 0;
  } else {
    std::uint32_t a = 0, b = 0, x = 0, y = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + N - 4, 4);
    std::memcpy(&x, literal, 4);
    std::memcpy(&y, literal + N - 4, 4);
    return ((a ^ x) | (b ^ y)) == 0;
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

inline const char* line_reader::read_string(const char* p, const char* end, stop_view stops, std::string_view& out,
                                            std::string& decoded) {
  const char* q = stops.next(p);
  if (q >= end) {
    return nullptr;
  }
  if (*q == '"') {
    out = {p, static_cast<std::size_t>(q - p)};
    return q + 1;
  }
  return read_string_rest(p, q, end, stops, out, decoded);
}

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
    switch (q[1]) {
      case '"': decoded.push_back('"'); break;
      case '\\': decoded.push_back('\\'); break;
      case 'b': decoded.push_back('\b'); break;
      case 't': decoded.push_back('\t'); break;
      case 'n': decoded.push_back('\n'); break;
      case 'f': decoded.push_back('\f'); break;
      case 'r': decoded.push_back('\r'); break;
      case 'u': {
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
        q += 4;
        break;
      }
      default: return nullptr;
    }
    q += 2;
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

namespace {

// The (up to) eight bytes of `literal` from `at` on as one little-endian word,
// worked out when compiling: a copy of fewer than eight bytes into a word on
// the stack would make every load of it wait for the stores.
template <std::size_t N>
consteval std::uint64_t word_of(const char (&literal)[N], std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && at + i < N - 1; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(literal[at + i])) << (8 * i);
  }
  return w;
}

std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

// The line as the writer makes it, with a date of 19 characters and an id of 17
// to 20 digits, as nearly every line of a store is. Three looks into the
// bitmap find every field's end: one at the line's start for the name, one at
// the crypt text's start, and one at its end that holds the date, the id and the
// line feed together. Every fixed piece is compared whatever came before, and
// one branch at the end takes the verdict. Whatever it does not take goes to
// read_checked, which reads the line afresh; what it takes, read_checked would
// take the same way. A field's end found in a window is the first stop there
// (or the byte just past the window, which then holds a quotation mark only if
// it is the stop), and every fixed piece starts with a quotation mark, which is
// always a stop: a piece compares equal only where its field really ends.
template <bool Value>
[[gnu::always_inline]] inline const char* line_reader::read_plain(const char* p, const char* end, stop_view stops,
                                                                 line_record& out) {
  // Room for the windows of the name and of the crypt text's start, so that
  // none of them passes the bitmap (they reach p + 212 at most).
  if (end - p < 256) [[unlikely]] {
    return nullptr;
  }
  static constexpr char name_key[] = "{\"name\":\"";
  static constexpr char crypt_key[] = "\",\"crypt\":\"";
  static constexpr char date_key[] = "\",\"date\":\"";
  static constexpr char id_key[] = "\",\"id\":";
  std::uint64_t bad = (load8(p) ^ word_of(name_key, 0)) | (load8(p + 1) ^ word_of(name_key, 1));

  const std::uint64_t head = stops.window(p).first >> 9;
  bad |= static_cast<std::uint64_t>(head == 0);  // a name of 55 bytes or more
  const char* const name = p + 9;
  std::uint64_t name_stops = head;
  const char* q = name + std::countr_zero(name_stops);
  // Bytes above 0x7F (a name's UTF-8, which the scan has checked) are stops
  // the string passes over: the next stop in the window, while there is one.
  while (static_cast<unsigned char>(*q) > 0x7F && (name_stops &= name_stops - 1) != 0) {
    q = name + std::countr_zero(name_stops);
  }
  if (*q != '"') [[unlikely]] {
    // An escape in the name, or one too long for the window.
    if (bad != 0) {
      return nullptr;
    }
    q = name + std::countr_zero(head);
    const char* after = read_string_rest(name, q, end, stops, out.post.name, name_);
    if (after == nullptr) {
      return nullptr;
    }
    q = after - 1;
    // Such a name may end anywhere: the crypt text's window below (up to
    // q + 11 + 128) must start within the bitmap, as the short name's does.
    if (end - q < 160) {
      return nullptr;
    }
  } else {
    out.post.name = {name, static_cast<std::size_t>(q - name)};
  }
  bad |= (load8(q) ^ word_of(crypt_key, 0)) | (load8(q + 3) ^ word_of(crypt_key, 3));

  const char* const crypt = q + 11;
  const auto [low, high] = stops.window(crypt);
  q = crypt + (low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high));
  if ((low | high) == 0) {
    q = stops.next(crypt + 128);
  }
  // Room for the tail's window and loads (q + 68 at most).
  if (end - q < 64) [[unlikely]] {
    return nullptr;
  }
  out.post.crypt = {crypt, static_cast<std::size_t>(q - crypt)};

  // From the crypt text's closing quotation mark: ","date":" (stops at 0, 2, 7
  // and 9), 19 bytes of date, ","id": (29, 31 and 34), the digits, the brace and
  // the line feed, the next stop.
  const std::uint64_t tail = stops.window(q).first;
  constexpr std::uint64_t tail_stops = (1ULL << 0) | (1ULL << 2) | (1ULL << 7) | (1ULL << 9) | (1ULL << 29) |
                                       (1ULL << 31) | (1ULL << 34);
  bad |= (tail & ((1ULL << 35) - 1)) ^ tail_stops;
  bad |= (load8(q) ^ word_of(date_key, 0)) | (load8(q + 2) ^ word_of(date_key, 2));
  bad |= (load8(q + 29) ^ word_of(id_key, 0)) & 0x00FFFFFFFFFFFFFFULL;
  // Within the window: with no stop after the id's key in it, the byte at
  // q + 63 stands in, which is then no line feed.
  const char* const line_end = q + 35 + std::countr_zero((tail >> 35) | (1ULL << 28));
  const char* const digits = q + 36;
  const auto count = static_cast<std::size_t>(line_end - 1 - digits);
  std::uint16_t closing = 0;  // the brace and the line feed
  std::memcpy(&closing, line_end - 1, 2);
  // An id of 20 digits fits 64 bits when its first eight come before the
  // largest id's, as nearly all do; one that begins as the largest does goes
  // the checked way, which compares every digit. (valid_long_id's whole
  // compare here costs a tenth more instructions in the line loop.)
  constexpr std::uint64_t largest_head = 0x3138343436373434ULL;  // "18446744" as a big-endian word
  bad |= static_cast<std::uint64_t>(line_end >= end) | static_cast<std::uint64_t>(closing != 0x0A7D) |
         static_cast<std::uint64_t>(count - 17 >= 4) | static_cast<std::uint64_t>(*digits == '0') |
         static_cast<std::uint64_t>(!long_digits(digits, std::min<std::size_t>(count, 20))) |
         static_cast<std::uint64_t>((count == 20) & (__builtin_bswap64(load8(digits)) >= largest_head));
  if (bad != 0) [[unlikely]] {
    return nullptr;
  }
  out.post.date = {q + 10, 19};
  out.post.id = 0;
  if constexpr (Value) {
    read_id(digits, count, out.post.id);  // checked above: it takes them
  }
  out.id_digits = {digits, count};
  return line_end + 1;
}

template <bool Value>
const char* line_reader::read_fast(const char* p, const char* end, const stop_map& map, line_record& out) {
  const stop_view stops = map.view();
  if (const char* next = read_plain<Value>(p, end, stops, out)) [[likely]] {
    return next;
  }
  return read_checked<Value>(p, end, stops, out);
}

template const char* line_reader::read_plain<true>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_plain<false>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_checked<true>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_checked<false>(const char*, const char*, stop_view, line_record&);
template const char* line_reader::read_fast<true>(const char*, const char*, const stop_map&, line_record&);
template const char* line_reader::read_fast<false>(const char*, const char*, const stop_map&, line_record&);

// ---------------------------------------------------------------------------
// The pass

padded_text::padded_text(std::size_t size) : bytes_(new char[size + padding]), size_(size) {
  std::memset(bytes_.get() + size, ' ', padding);
}

padded_text padded_text::copy_of(std::string_view text) {
  padded_text out(text.size());
  std::memcpy(out.bytes_.get(), text.data(), text.size());
  return out;
}

std::optional<line_fault> find_utf8_fault(const char* begin, std::size_t base, const char* p, const char* end,
                                          std::size_t line) {
  if (text::is_valid_utf8(p, static_cast<std::size_t>(end - p))) {
    return std::nullopt;
  }
  // No UTF-8 sequence holds a line feed, so the lines can be checked one by one.
  for (; p < end; ++line) {
    const line_bounds b = bounds_of(p, end);
    if (!text::is_valid_utf8(p, static_cast<std::size_t>(b.next - p))) {
      return line_fault{line, base + static_cast<std::size_t>(p - begin), "not valid UTF-8", b.stop == end};
    }
    p = b.next;
  }
  return std::nullopt;
}

std::expected<std::size_t, std::string> text_in_place::read(char* to, std::size_t room) {
  const std::size_t n = std::min(room, text_.size() - given_);
  std::memcpy(to, text_.data() + given_, n);
  given_ += n;
  return n;
}

std::expected<std::size_t, std::string> text_source::read(char* to, std::size_t room) {
  const std::size_t n = std::min({room, rest_.size(), piece_});
  std::memcpy(to, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

namespace {

// The writer's usual lines from `p` on, each handed to `visit`, until a line of
// another form or `limit`; counts them into `line` and returns where it stopped.
// A function of its own, so that the few values of its loop stay in registers.
#define TOLVEK_PLAIN_RUN_BODY                                            \
  std::size_t lines = line;                                              \
  while (p < limit) {                                                    \
    const char* next = reader.read_plain<Value>(p, end, stops, record); \
    if (next == nullptr) {                                               \
      break;                                                             \
    }                                                                    \
    ++lines;                                                             \
    visit.record(record);                                                \
    p = next;                                                            \
  }                                                                      \
  line = lines;                                                          \
  return p;

template <bool Value, class Visit>
[[gnu::noinline]] const char* plain_run_any(line_reader& reader, const char* p, const char* end, const char* limit,
                                            stop_view stops, line_record& record, Visit& visit, std::size_t& line) {
  TOLVEK_PLAIN_RUN_BODY
}

#if defined(__x86_64__)
// The same where the CPU has AVX2, and with it BMI1 and BMI2: shifts by a
// register and bit counts in one instruction each.
template <bool Value, class Visit>
[[gnu::noinline, gnu::target("avx2,bmi,bmi2")]] const char* plain_run_avx2(line_reader& reader, const char* p,
                                                                          const char* end, const char* limit,
                                                                          stop_view stops, line_record& record,
                                                                          Visit& visit, std::size_t& line) {
  TOLVEK_PLAIN_RUN_BODY
}
#endif
#undef TOLVEK_PLAIN_RUN_BODY

template <bool Value, class Visit>
const char* plain_run(line_reader& reader, const char* p, const char* end, const char* limit, stop_view stops,
                      line_record& record, Visit& visit, std::size_t& line) {
#if defined(__x86_64__)
  if (active_scan_kernel() == scan_kernel::avx2) {
    return plain_run_avx2<Value>(reader, p, end, limit, stops, record, visit, line);
  }
#endif
  return plain_run_any<Value>(reader, p, end, limit, stops, record, visit, line);
}

}  // namespace

namespace {

// How many bytes of `p`, `n` of them, end on a whole UTF-8 sequence: the bytes
// of a sequence that runs past the end are left for the next piece. Invalid
// bytes are not judged here.
std::size_t whole_sequences(const char* p, std::size_t n) {
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto u = static_cast<unsigned char>(p[n - back]);
    if (u < 0x80) {
      return n;
    }
    if (u >= 0xC0) {
      const std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
      return len > back ? n - back : n;
    }
  }
  return n;
}

// Where the first ill-formed UTF-8 sequence of `p` starts, `n` when there is none.
std::size_t first_bad_utf8(const char* p, std::size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n;) {
    const unsigned u = b[i];
    if (u < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (u >= 0xC2 && u <= 0xDF) {
      len = 2;
    } else if (u == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((u >= 0xE1 && u <= 0xEC) || u == 0xEE || u == 0xEF) {
      len = 3;
    } else if (u == 0xED) {
      len = 3, hi = 0x9F;
    } else if (u == 0xF0) {
      len = 4, lo = 0x90;
    } else if (u >= 0xF1 && u <= 0xF3) {
      len = 4;
    } else if (u == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len || b[i + 1] < lo || b[i + 1] > hi) {
      return i;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) {
        return i;
      }
    }
    i += len;
  }
  return n;
}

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

constexpr bool is_plain_in_string(unsigned char u) { return u >= 0x20 && u != '"' && u != '\\'; }

// The end of the run of plain string bytes (no quotation mark, backslash or
// control byte) from `p` on, eight bytes at a time.
const char* end_of_plain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // A byte below 0x20, or equal to one of the two: its high bit is set here
    // (other bytes may be flagged too; they are looked at one by one).
    const std::uint64_t hit = ((w - ones * 0x20) | (quote - ones) | (slash - ones)) & ~w & highs;
    if (hit != 0) {
      break;
    }
    p += 8;
  }
  while (p < end && is_plain_in_string(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

// A line too long for the block buffer, cut down as it streams past to a line
// that the JSON reader judges exactly as it would the whole: every structural
// character, escape, control byte and quotation mark stays, and of each run of
// plain bytes inside a string, of white space, of digits or of other bytes
// outside strings, only the first `run_kept` characters stay (any run longer
// than that is already too long to be a key of the record, an id or an atom).
// Of what follows a first value that is an array or an object, it keeps only
// what the reader looks at there (feed_rest). On the way it follows the
// record's own members, so that it knows which
// string holds the name, the crypt text or the date: those it cut short are
// noted with their places, and those its visitor reads are kept whole.
class line_reducer {
 public:
  static constexpr std::size_t run_kept = 32;

  explicit line_reducer(unsigned keep) : keep_(keep) {}

  // The line's next bytes, which stand at `offset` in the whole text.
  void feed(const char* p, std::size_t n, std::uint64_t offset) {
    const char* const begin = p;
    const char* const end = p + n;
    size_ += n;
    if (rest_) {
      feed_rest(p, end);
      return;
    }
    while (p < end) {
      if (rest_) [[unlikely]] {
        feed_rest(p, end);
        return;
      }
      const auto u = static_cast<unsigned char>(*p);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
          put_in_string(p, 1);
          run_ = 0;
          dropping_ = false;
          ++p;
        } else if (u == '"') {
          reduced_.push_back('"');
          end_string();
          ++p;
        } else if (u == '\\') {
          escape_ = true;
          escaped_ = true;
          put_in_string(p, 1);
          ++p;
        } else if (u < 0x20) {
          put_in_string(p, 1);
          run_ = 0;
          dropping_ = false;
          ++p;
        } else if (dropping_ || (run_ >= run_kept && (u & 0xC0) != 0x80)) {
          // The run is long: the rest of it is noted, not kept in the line.
          const char* stop = end_of_plain(p, end);
          note_in_string(p, static_cast<std::size_t>(stop - p));
          dropping_ = true;
          shortened_ = true;
          p = stop;
        } else {
          if ((u & 0xC0) != 0x80) {
            ++run_;
          }
          put_in_string(p, 1);
          ++p;
        }
        continue;
      }
      if (escape_) [[unlikely]] {
        // The JSON reader's scan takes a backslash to escape the next byte
        // outside strings too: a quotation mark there opens no string, and a
        // backslash escapes nothing. Both stay, and so does any other such byte.
        escape_ = false;
        dropping_ = false;
        if (u == '"' || u == '\\') {
          reduced_.push_back(static_cast<char>(u));
          ++p;
          continue;
        }
        if (run_class_ == 3 && run_ >= run_kept) {
          --run_;
        }
      }
      switch (u) {
        case '\\':
          // Kept whatever the run, with the byte after it.
          escape_ = true;
          dropping_ = false;
          if (run_class_ != 3) {
            run_class_ = 3;
            run_ = 0;
          }
          reduced_.push_back('\\');
          break;
        case '"':
          start_string(offset + static_cast<std::uint64_t>(p - begin) + 1);
          reduced_.push_back('"');
          break;
        case '{':
        case '[':
          if (++depth_ == 1) {
            top_ = static_cast<char>(u);
            expect_key_ = u == '{';
            element_ = 0;
            key_field_ = -1;
          }
          reduced_.push_back(static_cast<char>(u));
          run_class_ = 0;
          break;
        case '}':
        case ']':
          reduced_.push_back(static_cast<char>(u));
          run_class_ = 0;
          // Only the bracket that matches the first one ends the first value:
          // after a mismatched one the reader fails the line where it stands,
          // unless its scan finds a fault further on, so all of it is cut down
          // as before.
          if (depth_ > 0 && --depth_ == 0 && (top_ == '{') == (u == '}')) {
            rest_ = true;
          }
          break;
        case ':':
          if (depth_ == 1 && top_ == '{') {
            expect_key_ = false;
          }
          reduced_.push_back(':');
          run_class_ = 0;
          break;
        case ',':
          if (depth_ == 1) {
            if (top_ == '{') {
              expect_key_ = true;
              key_field_ = -1;
            } else {
              ++element_;
            }
          }
          reduced_.push_back(',');
          run_class_ = 0;
          break;
        default: {
          bool keep = !dropping_;
          if ((u & 0xC0) != 0x80) {
            const int cls = u == ' ' || u == '\t' || u == '\r' ? 1 : u >= '0' && u <= '9' ? 2 : 3;
            if (cls != run_class_) {
              run_class_ = cls;
              run_ = 0;
            }
            keep = run_ < run_kept;
            run_ += keep ? 1 : 0;
            dropping_ = !keep;
          }
          if (keep) {
            reduced_.push_back(static_cast<char>(u));
          }
          break;
        }
      }
      ++p;
    }
  }

  // The bytes fed so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // The line as cut down, followed by the JSON reader's padding.
  [[nodiscard]] std::string_view finish() {
    if (rest_ && rest_token_) {
      // Something follows the value: a token, a string with a control byte
      // if one of the rest's has one, then the rest's last structural
      // character where it is a closing one, or a string left open.
      reduced_.append(" x");
      if (rest_control_) {
        reduced_.append(" \"\x01\"");
      }
      if (in_string_) {
        reduced_.append(" \"");
      } else if (rest_last_ != 0) {
        reduced_.push_back(' ');
        reduced_.push_back(rest_last_);
      }
    }
    line_size_ = reduced_.size();
    reduced_.append(padded_text::padding, ' ');
    return {reduced_.data(), line_size_};
  }
  [[nodiscard]] std::size_t readable() const { return reduced_.size(); }

  // Puts the texts that were cut short into the record read from the cut-down
  // line: whole where they were kept, else empty with their places. False when
  // a kept text does not decode (which a record's text always does).
  bool complete(line_record& r) {
    std::string_view* fields[] = {&r.post.name, &r.post.crypt, &r.post.date};
    bool any_left = false;
    for (std::size_t f = 0; f < 3; ++f) {
      if (!left_.place[f]) {
        continue;
      }
      if ((keep_ & (1U << f)) == 0) {
        *fields[f] = {};
        any_left = true;
        continue;
      }
      if (left_.place[f]->escaped) {
        std::string decoded;
        if (!decode_json_string(kept_[f], decoded)) {
          return false;
        }
        kept_[f] = std::move(decoded);
      }
      *fields[f] = kept_[f];
      left_.place[f].reset();
    }
    r.left_out = any_left ? &left_ : nullptr;
    return true;
  }

 private:
  void start_string(std::uint64_t at) {
    in_string_ = true;
    shortened_ = false;
    escaped_ = false;
    dropping_ = false;
    run_ = 0;
    start_ = at;
    string_size_ = 0;
    field_ = -1;
    capture_ = nullptr;
    if (depth_ == 1) {
      if (top_ == '{') {
        if (expect_key_) {
          field_ = key;
          key_raw_.clear();
          key_long_ = false;
        } else {
          field_ = key_field_;
        }
      } else if (element_ < 3) {
        field_ = static_cast<int>(element_);
      }
    }
    if (field_ >= 0 && field_ < 3 && (keep_ & (1U << field_)) != 0) {
      capture_ = &kept_[static_cast<std::size_t>(field_)];
      capture_->clear();
    }
  }

  void end_string() {
    in_string_ = false;
    run_ = 0;
    run_class_ = 0;
    dropping_ = false;
    if (field_ == key) {
      key_field_ = -1;
      if (!key_long_ && !shortened_) {
        std::string decoded;
        if (escaped_ && decode_json_string(key_raw_, decoded)) {
          key_raw_ = std::move(decoded);
        }
        static constexpr std::string_view names[] = {"name", "crypt", "date"};
        for (int f = 0; f < 3; ++f) {
          if (key_raw_ == names[f]) {
            key_field_ = f;
          }
        }
      }
    } else if (field_ >= 0 && shortened_) {
      left_.place[static_cast<std::size_t>(field_)] = text_place{start_, string_size_, escaped_};
    }
    capture_ = nullptr;
  }

  // The rest of the line after its first value, once that value was an
  // array or an object: the JSON reader reads nothing of it but what its scan
  // finds (a control byte in a string, a string left open), whether a token
  // follows the value, and the last structural character of the line (an
  // object or an array must end the line). Only that is noted, never kept.
  void feed_rest(const char* p, const char* end) {
    while (p < end) {
      const auto u = static_cast<unsigned char>(*p);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (u == '"') {
          in_string_ = false;
        } else if (u == '\\') {
          escape_ = true;
        } else if (u < 0x20) {
          rest_control_ = true;
        } else {
          p = end_of_plain(p, end);
          continue;
        }
        ++p;
        continue;
      }
      if (escape_) {
        // Escaped by a backslash outside strings: a quotation mark opens no
        // string, a backslash escapes nothing.
        escape_ = false;
        if (u == '"' || u == '\\') {
          rest_token_ = true;
          rest_last_ = 0;
          ++p;
          continue;
        }
      }
      switch (u) {
        case ' ':
        case '\t':
        case '\r': break;
        case '"':
          in_string_ = true;
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '\\':
          escape_ = true;
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '{':
        case '[':
        case ':':
        case ',':
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '}':
        case ']':
          rest_token_ = true;
          rest_last_ = static_cast<char>(u);
          break;
        default:
          rest_token_ = true;
          rest_last_ = 0;
          break;
      }
      ++p;
    }
  }

  void note_in_string(const char* p, std::size_t n) {
    string_size_ += n;
    if (capture_ != nullptr) {
      capture_->append(p, n);
    }
    if (field_ == key) {
      if (key_raw_.size() + n > key_kept) {
        key_long_ = true;
      } else {
        key_raw_.append(p, n);
      }
    }
  }
  void put_in_string(const char* p, std::size_t n) {
    reduced_.append(p, n);
    note_in_string(p, n);
  }

  static constexpr int key = 3;
  // Keys longer than this are none of the record's.
  static constexpr std::size_t key_kept = 64;

  unsigned keep_;
  std::string reduced_;
  std::size_t line_size_ = 0;
  std::uint64_t size_ = 0;
  // Where the scan is.
  bool in_string_ = false;
  bool escape_ = false;
  bool dropping_ = false;
  std::size_t run_ = 0;
  int run_class_ = 0;  // outside strings: 1 white space, 2 digits, 3 other bytes
  // The string being read.
  bool shortened_ = false;
  bool escaped_ = false;
  int field_ = -1;  // 0 to 2 a text of the record, key a member's key, -1 any other
  std::uint64_t start_ = 0;
  std::size_t string_size_ = 0;
  std::string* capture_ = nullptr;
  // The record's own members.
  std::size_t depth_ = 0;
  char top_ = 0;
  bool expect_key_ = false;
  std::size_t element_ = 0;
  int key_field_ = -1;
  std::string key_raw_;
  bool key_long_ = false;
  left_out_texts left_;
  std::array<std::string, 3> kept_;
  // After the line's first value.
  bool rest_ = false;
  bool rest_token_ = false;
  bool rest_control_ = false;
  char rest_last_ = 0;
};

// What a pass returns once it has met its first fault: a read error, or the
// first break in UTF-8 in the text after it (the pieces from the block reader
// on), unless that break is in an unfinished last line that is left out; else
// the fault itself, unless it is itself in such a line. The text is looked at
// a buffer at a time and never held; `line` is the number of the first line
// the pieces start with.
template <class TailLeftOut>
std::expected<void, pass_fault> after_fault(block_reader& blocks, pass_fault fault, std::size_t line,
                                            TailLeftOut& tail_left_out) {
  std::size_t line_start = 0;
  bool first = true;
  for (;;) {
    auto got = blocks.next(false);
    if (!got) {
      return std::unexpected(pass_fault{0, blocks.offset(), std::move(got.error())});
    }
    const char* const p = got->data();
    const std::size_t n = got->size();
    if (first) {
      line_start = blocks.offset();
      first = false;
    }
    if (n == 0) {
      if (fault.unterminated && tail_left_out()) {
        return {};
      }
      return std::unexpected(std::move(fault));
    }
    const std::size_t use = blocks.at_end() ? n : whole_sequences(p, n);
    if (!text::is_valid_utf8(p, use)) {
      const std::size_t bad = first_bad_utf8(p, use);
      line += static_cast<std::size_t>(std::count(p, p + bad, '\n'));
      if (const auto* lf = static_cast<const char*>(memrchr(p, '\n', bad))) {
        line_start = blocks.offset() + static_cast<std::size_t>(lf + 1 - p);
      }
      const std::size_t start = line_start;
      bool line_feed_after = std::memchr(p + bad, '\n', n - bad) != nullptr;
      while (!line_feed_after && !blocks.at_end()) {
        auto more = blocks.next(false);
        if (!more) {
          return std::unexpected(pass_fault{0, blocks.offset(), std::move(more.error())});
        }
        line_feed_after = std::memchr(more->data(), '\n', more->size()) != nullptr;
      }
      pass_fault utf8{line, start, "not valid UTF-8", !line_feed_after};
      if (utf8.unterminated && tail_left_out()) {
        return std::unexpected(std::move(fault));
      }
      return std::unexpected(std::move(utf8));
    }
    line += static_cast<std::size_t>(std::count(p, p + use, '\n'));
    if (const auto* lf = static_cast<const char*>(memrchr(p, '\n', use))) {
      line_start = blocks.offset() + static_cast<std::size_t>(lf + 1 - p);
    }
    blocks.keep_from(use);
  }
}

// Reads a line longer than the block buffer, whose first bytes are `first`, a
// piece at a time, and hands its record to `visit` with the texts that the
// visitor reads. Gives nothing when the pass goes on after it, else what the
// pass returns.
template <class Visit, class TailLeftOut>
std::optional<std::expected<void, pass_fault>> read_long_line(block_reader& blocks, std::string_view first,
                                                              std::size_t& line, line_reader& reader, Visit& visit,
                                                              unsigned keep, TailLeftOut& tail_left_out) {
  ++line;
  const std::size_t line_offset = blocks.offset();
  line_reducer reducer(keep);
  std::string_view piece = first;
  bool terminated = false;
  for (;;) {
    const char* const p = piece.data();
    const std::size_t n = piece.size();
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', n));
    const bool last = lf != nullptr || blocks.at_end();
    std::size_t use = n;
    std::size_t content = n;
    if (lf != nullptr) {
      use = static_cast<std::size_t>(lf - p);
      content = use > 0 && p[use - 1] == '\r' ? use - 1 : use;
      blocks.keep_from(use + 1);
      terminated = true;
    } else if (!last) {
      // A carriage return that may stand before a line feed, and the start of a
      // UTF-8 sequence, wait for the next piece.
      use = n > 0 && p[n - 1] == '\r' ? n - 1 : n;
      use = whole_sequences(p, use);
      content = use;
      blocks.keep_from(use);
    }
    if (!text::is_valid_utf8(p, use)) {
      // The first break in UTF-8 is in this line, whether or not it also holds
      // a fault of JSON: is it the unfinished last line?
      bool line_feed_after = terminated;
      while (!line_feed_after && !blocks.at_end()) {
        auto more = blocks.next(false);
        if (!more) {
          return std::unexpected(pass_fault{0, blocks.offset(), std::move(more.error())});
        }
        line_feed_after = std::memchr(more->data(), '\n', more->size()) != nullptr;
      }
      pass_fault fault{line, line_offset, "not valid UTF-8", !line_feed_after};
      if (fault.unterminated && tail_left_out()) {
        return std::expected<void, pass_fault>{};
      }
      return std::unexpected(std::move(fault));
    }
    reducer.feed(p, content, blocks.offset());
    if (last) {
      break;
    }
    auto got = blocks.next(false);
    if (!got) {
      return std::unexpected(pass_fault{0, blocks.offset(), std::move(got.error())});
    }
    piece = *got;
  }
  const std::string_view cut = reducer.finish();
  auto got = reader.read_general(cut, reducer.readable(), reducer.size());
  if (got && reducer.complete(*got)) {
    visit.record(*got);
    return std::nullopt;
  }
  pass_fault fault{line, line_offset, got ? std::string("not valid JSON (") + simdjson::error_message(simdjson::STRING_ERROR) + ")"
                                       : std::move(got.error()),
                   !terminated};
  if (!terminated) {
    if (tail_left_out()) {
      return std::expected<void, pass_fault>{};
    }
    return std::unexpected(std::move(fault));
  }
  return after_fault(blocks, std::move(fault), line + 1, tail_left_out);
}

}  // namespace

bool decode_json_string(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = raw.find('\\', i);
    out.append(raw.substr(i, slash - i));
    if (slash == std::string_view::npos) {
      break;
    }
    if (slash + 1 >= raw.size()) {
      return false;
    }
    i = slash + 2;
    switch (raw[slash + 1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (raw.size() - i < 4 || !hex4(raw.data() + i, cp)) {
          return false;
        }
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (raw.size() - i < 6 || raw[i] != '\\' || raw[i + 1] != 'u' || !hex4(raw.data() + i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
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

template <std::derived_from<line_visitor> Visit>
std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size, line_reader& reader,
                                           read_path path, Visit& visit) {
  block_reader blocks(source, block_size);
  std::size_t line = 0;
  line_record record;
  stop_map stops;
  const bool id_value = visit.reads_id_value();
  const unsigned long_texts = visit.long_line_texts();
  // Whether the text after the last line feed, which is bad, is left out: asked
  // of the source once, when it has been read to the end.
  std::optional<bool> leave_tail;
  const auto tail_left_out = [&] {
    if (!leave_tail) {
      leave_tail = source.tail_may_be_under_way();
    }
    return *leave_tail;
  };
  for (bool first = true;; first = false) {
    auto got_block = blocks.next();
    if (!got_block) {
      return std::unexpected(pass_fault{0, blocks.offset(), std::move(got_block.error())});
    }
    const std::string_view block = *got_block;
    if (block.empty()) {
      return {};
    }
    if (blocks.long_line()) [[unlikely]] {
      if (auto done = read_long_line(blocks, block, line, reader, visit, long_texts, tail_left_out)) {
        return std::move(*done);
      }
      continue;
    }
    const char* const begin = block.data();
    const char* end = begin + block.size();
    bool tail_cut = false;
    // The scan leaves its bitmap whole even where UTF-8 breaks, for the lines
    // before an unfinished last line that is left out.
    if (!stops.scan(begin, block.size())) {
      auto fault = *find_utf8_fault(begin, blocks.offset(), begin, end, line + 1);
      if (!fault.unterminated || !tail_left_out()) {
        return std::unexpected(std::move(fault));
      }
      // Only the unfinished last line breaks UTF-8, and an append may still be
      // writing it: every line before it is read and checked as usual.
      end = begin + (fault.offset - blocks.offset());
      tail_cut = true;
    }
    // The visitor is told the rate of rows once the first 16 KiB of lines are
    // read, early enough for its room to be made before most rows come.
    const char* expect_at = first ? begin + std::min<std::size_t>(block.size(), 16 * 1024) : end + 1;
    for (const char* p = begin; p < end;) {
      if (p >= expect_at) [[unlikely]] {
        visit.expect(line, blocks.offset() + static_cast<std::size_t>(p - begin), blocks.size_bound());
        expect_at = end + 1;
      }
      if (path == read_path::fast_when_possible) {
        // A run of the writer's usual lines, up to the first other line or
        // the point where the visitor is to be told the rate.
        const stop_view view = stops.view();
        const char* const limit = std::min(expect_at, end);
        p = id_value ? plain_run<true>(reader, p, end, limit, view, record, visit, line)
                     : plain_run<false>(reader, p, end, limit, view, record, visit, line);
        if (p >= limit) {
          continue;
        }
        ++line;
        if (const char* next = id_value ? reader.read_checked<true>(p, end, view, record)
                                        : reader.read_checked<false>(p, end, view, record)) {
          visit.record(record);
          p = next;
          continue;
        }
      } else {
        ++line;
      }
      const line_bounds b = bounds_of(p, end);
      auto got = reader.read_general({p, static_cast<std::size_t>(b.stop - p)}, blocks.readable_from(p));
      if (got) {
        visit.record(*got);
        p = b.next;
        continue;
      }
      // Blocks end just after a line feed except the last, so a line that runs
      // to the end of its block without one is the text's last.
      pass_fault fault{line, blocks.offset() + static_cast<std::size_t>(p - begin), std::move(got.error()),
                       !tail_cut && b.stop == end};
      if (tail_cut) {
        return std::unexpected(std::move(fault));
      }
      // The blocks after this one are not checked yet, and a break in UTF-8 there
      // makes the whole text unreadable before any line is, unless it is in an
      // unfinished last line that is left out.
      const std::size_t next_line = line + 1 + static_cast<std::size_t>(std::count(b.next, end, '\n'));
      return after_fault(blocks, std::move(fault), next_line, tail_left_out);
    }
    if (tail_cut) {
      return {};
    }
    if (expect_at <= end) {
      visit.expect(line, blocks.offset() + block.size(), blocks.size_bound());
    }
  }
}

#define TOLVEK_READ_STORE_FOR(V) \
  template std::expected<void, pass_fault> read_store<V>(byte_source&, std::size_t, line_reader&, read_path, V&);
TOLVEK_READ_STORE_FOR(line_visitor)
TOLVEK_READ_STORE_FOR(posts_collector)
TOLVEK_READ_STORE_FOR(table_collector)
TOLVEK_READ_STORE_FOR(first_with_id)
TOLVEK_READ_STORE_FOR(kept_rows)
TOLVEK_READ_STORE_FOR(rest_rows)
#undef TOLVEK_READ_STORE_FOR

}  // namespace tolvek::store::detail
