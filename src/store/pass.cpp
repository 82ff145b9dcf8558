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

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace tolvek::store::detail {
namespace {

// The buffer of the blocks: from the heap while it holds one block, so that it
// serves every pass without touching fresh memory; mapped pages once a line
// outgrows it, so that it grows by remapping them rather than by copying, and a
// line of any length is held once.
class block_buffer {
 public:
  explicit block_buffer(std::size_t size) : data_(static_cast<char*>(std::malloc(size))), size_(size) {
    if (data_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  block_buffer(const block_buffer&) = delete;
  block_buffer& operator=(const block_buffer&) = delete;
  ~block_buffer() {
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      std::free(data_);
    }
  }

  [[nodiscard]] char* data() const { return data_; }

  /// Room for at least `size` bytes, keeping the first `used`.
  void grow(std::size_t size, std::size_t used) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow mremap: pages moved to an address another
    // thread's buffer had before keep that thread's history and read as a race.
    // Its builds grow by copying into fresh pages instead.
    const bool remap = false;
#else
    const bool remap = mapped_;
#endif
    void* bigger = remap ? ::mremap(data_, size_, size, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bigger == MAP_FAILED) {
      throw std::bad_alloc();
    }
    if (!remap) {
      std::memcpy(bigger, data_, used);
      if (mapped_) {
        ::munmap(data_, size_);
      } else {
        std::free(data_);
      }
      mapped_ = true;
    }
    data_ = static_cast<char*>(bigger);
    size_ = size;
  }

 private:
  char* data_;
  std::size_t size_;
  bool mapped_ = false;
};

// Reads a source in blocks of whole lines into one buffer that serves every
// block, so that the pass stays in the cache and touches no fresh memory per
// block. A block ends just after a line feed, or at the end of the text. A line
// longer than the buffer makes the buffer grow to hold it, never beyond what the
// source can still give.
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
        capacity_(in_place_ ? 1 : std::max<std::size_t>(std::min(block_size, source.remaining()), 1)),
        bytes_(capacity_ + slack) {}

  /// The next block, empty at the end of the text. It stays valid, with 64
  /// readable bytes after it, until the next call.
  std::expected<std::string_view, std::string> next() {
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
    for (std::size_t searched = 0;;) {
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
      if (at_end_) {
        taken_ = filled_;
        break;
      }
      const char* from = block() + searched;
      if (const auto* lf = static_cast<const char*>(memrchr(from, '\n', filled_ - searched))) {
        taken_ = static_cast<std::size_t>(lf + 1 - block());
        break;
      }
      // One line fills the whole buffer: make room for more of it.
      searched = filled_;
      capacity_ = filled_ + std::min(capacity_, source_.remaining());
      bytes_.grow(capacity_ + slack, start_ + filled_);
    }
    std::memset(block() + filled_, ' ', padding);
    return std::string_view(block(), taken_);
  }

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

template <std::derived_from<line_visitor> Visit>
std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size, line_reader& reader,
                                           read_path path, Visit& visit) {
  block_reader blocks(source, block_size);
  std::size_t line = 0;
  line_record record;
  stop_map stops;
  const bool id_value = visit.reads_id_value();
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
      std::size_t next_line = line + 1 + static_cast<std::size_t>(std::count(b.next, end, '\n'));
      for (;;) {
        auto rest = blocks.next();
        if (!rest) {
          return std::unexpected(pass_fault{0, blocks.offset(), std::move(rest.error())});
        }
        if (rest->empty()) {
          if (fault.unterminated && tail_left_out()) {
            return {};
          }
          return std::unexpected(std::move(fault));
        }
        const char* r = rest->data();
        if (auto utf8 = find_utf8_fault(r, blocks.offset(), r, r + rest->size(), next_line)) {
          if (utf8->unterminated && tail_left_out()) {
            return std::unexpected(std::move(fault));
          }
          return std::unexpected(std::move(*utf8));
        }
        next_line += static_cast<std::size_t>(std::count(r, r + rest->size(), '\n'));
      }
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
