// The store reader: reads a store text a block of lines at a time, checks it is
// UTF-8 and reads each line as a record. Lines in the writer's own compact form
// take a fast path that picks the fields out directly; every other line goes
// through a general JSON reading. Private to the store library; tests use it to
// run the same lines through both paths.
//
//   detail::text_source source(bytes);
//   detail::line_reader reader;
//   auto ok = detail::read_store(source, detail::default_block_size, reader,
//                                detail::read_path::fast_when_possible,
//                                [&](const detail::line_record& r) { use(r.post); });
//   if (!ok) report(ok.error().line, ok.error().fault);
#pragma once

#include "store/post.hpp"

#include <simdjson.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvek::store::detail {

/// A copy of a text followed by simdjson's padding, so that any line of it can be
/// handed to the JSON reader in place and the fast path's loads may run past its
/// end.
class padded_text {
 public:
  static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

  [[nodiscard]] static padded_text copy_of(std::string_view text);

  [[nodiscard]] const char* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const char* end() const { return bytes_.get() + size_; }
  [[nodiscard]] std::size_t readable_from(const char* p) const {
    return static_cast<std::size_t>(end() - p) + padding;
  }

 private:
  explicit padded_text(std::size_t size);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

/// One record as read from its line; the views last until the next line is read.
struct line_record {
  post_view post;
  /// The id as it stands in the line, which is always its plain decimal form.
  std::string_view id_digits;
};

enum class read_path {
  fast_when_possible,  ///< the writer's form directly, any other line as general JSON
  general_only,        ///< every line as general JSON
};

/// The first byte in [p, end) that is a quotation mark, a backslash or a control
/// character, or `end`. May read up to 15 bytes past `end`.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), is_control);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
  };
  for (; p < end; p += 16) {
    if (const std::uint32_t mask = special(p)) {
      return std::min(p + __builtin_ctz(mask), end);
    }
  }
  return end;
#else
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) {
      return p;
    }
  }
  return end;
#endif
}

/// Reads lines one at a time. Holds the JSON parser and the buffers for decoded
/// escapes, so that a pass allocates nothing per line.
class line_reader {
 public:
  /// The writer's exact form of a line starting at `p`, its line ending included:
  /// fills `out` and returns where the next line starts, or returns nullptr when
  /// the line is in any other form (which says nothing about its validity).
  /// Bytes up to `end` must be valid UTF-8 and 32 bytes past it readable.
  const char* read_fast(const char* p, const char* end, line_record& out);

  /// Any line, without its line ending, by the general rules. `readable` bytes are
  /// readable from line.data() (the line is copied when that leaves no padding).
  /// The fault text never holds the line's contents.
  std::expected<line_record, std::string> read_general(std::string_view line, std::size_t readable);

 private:
  const char* read_string(const char* p, const char* end, std::string_view& out, std::string& decoded);

  simdjson::ondemand::parser parser_;
  std::string name_, crypt_, date_;  // fields whose escapes the fast path decoded
  std::string copy_;                 // a line moved into a padded buffer
};

/// A line that is not a record.
struct line_fault {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< of the line's first byte
  std::string fault;
  /// The fault is in the text after the last line feed, which may be a line that
  /// an append was still writing.
  bool unterminated = false;
};

/// The first line from the one starting at `p` (numbered `line`) up to `end` that
/// is not valid UTF-8; nothing when they all are. Offsets count from `base` at
/// `begin`.
[[nodiscard]] std::optional<line_fault> find_utf8_fault(const char* begin, std::size_t base, const char* p,
                                                        const char* end, std::size_t line);

/// Where the line starting at `p` ends (before its CR LF or LF) and where the next
/// one starts.
struct line_bounds {
  const char* stop;
  const char* next;
};
inline line_bounds bounds_of(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (lf == nullptr) {
    return {end, end};
  }
  const char* stop = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
  return {stop, lf + 1};
}

/// A source of store bytes read front to back, such as the store file:
///   std::expected<std::size_t, std::string> read(char* to, std::size_t room);
/// gives up to `room` bytes, 0 at the end, or the description of a read error; and
///   std::size_t size_hint() const;
/// tells roughly how many bytes there are in all.
template <class S>
concept byte_source = requires(S s, char* to, std::size_t room) {
  { s.read(to, room) } -> std::same_as<std::expected<std::size_t, std::string>>;
  { s.size_hint() } -> std::convertible_to<std::size_t>;
};

/// Reads a source in blocks of whole lines into one buffer that serves every
/// block, so that the pass stays in the cache and touches no fresh memory per
/// block. A block ends just after a line feed, or at the end of the text; a line
/// longer than the buffer makes the buffer grow to hold it.
template <byte_source Source>
class block_reader {
 public:
  block_reader(Source& source, std::size_t block_size)
      : source_(source), capacity_(std::max<std::size_t>(block_size, 1)), bytes_(allocate(capacity_)) {}

  /// The next block, empty at the end of the text. It stays valid, with 64
  /// readable bytes after it, until the next call.
  std::expected<std::string_view, std::string> next() {
    std::memmove(bytes_.get(), bytes_.get() + taken_, filled_ - taken_);
    filled_ -= taken_;
    offset_ += taken_;
    taken_ = 0;
    for (std::size_t searched = 0;;) {
      while (!at_end_ && filled_ < capacity_) {
        auto got = source_.read(bytes_.get() + filled_, capacity_ - filled_);
        if (!got) {
          return std::unexpected(std::move(got.error()));
        }
        at_end_ = *got == 0;
        filled_ += *got;
      }
      if (at_end_) {
        taken_ = filled_;
        break;
      }
      const char* from = bytes_.get() + searched;
      if (const auto* lf = static_cast<const char*>(memrchr(from, '\n', filled_ - searched))) {
        taken_ = static_cast<std::size_t>(lf + 1 - bytes_.get());
        break;
      }
      // One line fills the whole buffer: make room for more of it.
      searched = filled_;
      capacity_ *= 2;
      auto bigger = allocate(capacity_);
      std::memcpy(bigger.get(), bytes_.get(), filled_);
      bytes_ = std::move(bigger);
    }
    std::memset(bytes_.get() + filled_, ' ', padding);
    return std::string_view(bytes_.get(), taken_);
  }

  /// Offset in the whole text of the current block.
  [[nodiscard]] std::size_t offset() const { return offset_; }
  [[nodiscard]] std::size_t readable_from(const char* p) const {
    return static_cast<std::size_t>(bytes_.get() + filled_ - p) + padding;
  }

 private:
  static constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;
  static std::unique_ptr<char[]> allocate(std::size_t size) { return std::unique_ptr<char[]>(new char[size + padding]); }

  Source& source_;
  std::size_t capacity_;
  std::unique_ptr<char[]> bytes_;
  std::size_t filled_ = 0;  // bytes read into the buffer
  std::size_t taken_ = 0;   // of which the current block
  std::size_t offset_ = 0;
  bool at_end_ = false;
};

/// What stops a pass: a read error (line 0) or a line that is not a record.
using pass_fault = line_fault;

/// The whole store pass: reads the source in blocks, checks that the text is
/// UTF-8 and reads every line in order, handing each record to `visit`; stops at
/// the first line that is not a record. A fault in UTF-8 anywhere in the text
/// takes precedence over a bad line. When `visit` has `expect(lines)`, it learns
/// early roughly how many lines there are.
template <byte_source Source, class Visit>
std::expected<void, pass_fault> read_store(Source& source, std::size_t block_size, line_reader& reader,
                                           read_path path, Visit&& visit) {
  block_reader<Source> blocks(source, block_size);
  std::size_t line = 0;
  line_record record;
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
    const char* const end = begin + block.size();
    if (!simdjson::validate_utf8(begin, block.size())) {
      return std::unexpected(*find_utf8_fault(begin, blocks.offset(), begin, end, line + 1));
    }
    if constexpr (requires { visit.expect(std::size_t{}); }) {
      if (first) {
        // Judged from the first 16 KiB, which is cheap beside the pass.
        const std::size_t sample = std::min<std::size_t>(block.size(), 16 * 1024);
        const auto lines = static_cast<double>(std::count(begin, begin + sample, '\n') + 1);
        visit.expect(static_cast<std::size_t>(lines * static_cast<double>(source.size_hint()) /
                                              static_cast<double>(sample)));
      }
    }
    for (const char* p = begin; p < end;) {
      ++line;
      if (path == read_path::fast_when_possible) {
        if (const char* next = reader.read_fast(p, end, record)) {
          visit(static_cast<const line_record&>(record));
          p = next;
          continue;
        }
      }
      const line_bounds b = bounds_of(p, end);
      auto got = reader.read_general({p, static_cast<std::size_t>(b.stop - p)}, blocks.readable_from(p));
      if (got) {
        visit(static_cast<const line_record&>(*got));
        p = b.next;
        continue;
      }
      // Blocks end just after a line feed except the last, so a line that runs
      // to the end of its block without one is the text's last.
      pass_fault fault{line, blocks.offset() + static_cast<std::size_t>(p - begin), std::move(got.error()),
                       b.stop == end};
      // The blocks after this one are not checked yet, and a break in UTF-8 there
      // makes the whole text unreadable before any line is.
      std::size_t next_line = line + 1 + static_cast<std::size_t>(std::count(b.next, end, '\n'));
      for (;;) {
        auto rest = blocks.next();
        if (!rest) {
          return std::unexpected(pass_fault{0, blocks.offset(), std::move(rest.error())});
        }
        if (rest->empty()) {
          return std::unexpected(std::move(fault));
        }
        const char* r = rest->data();
        if (auto utf8 = find_utf8_fault(r, blocks.offset(), r, r + rest->size(), next_line)) {
          return std::unexpected(std::move(*utf8));
        }
        next_line += static_cast<std::size_t>(std::count(r, r + rest->size(), '\n'));
      }
    }
  }
}

/// A text already in memory as a byte source, handed out at most `piece` bytes
/// at a time.
class text_source {
 public:
  explicit text_source(std::string_view text, std::size_t piece = SIZE_MAX) : rest_(text), size_(text.size()), piece_(piece) {}
  std::expected<std::size_t, std::string> read(char* to, std::size_t room) {
    const std::size_t n = std::min({room, rest_.size(), piece_});
    std::memcpy(to, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  [[nodiscard]] std::size_t size_hint() const { return size_; }

 private:
  std::string_view rest_;
  std::size_t size_;
  std::size_t piece_;
};

/// Large enough that the per-block work vanishes, small enough to stay in L2.
inline constexpr std::size_t default_block_size = 256 * 1024;

// ---------------------------------------------------------------------------
// The fast path, inline because it runs once for every line of every pass.

/// The number of ASCII digits at `p`, up to 32 and never past `end`. May read up
/// to 32 bytes from `p`.
inline std::size_t count_digits(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const auto digit_mask = [&](const char* at) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, nine), v)));
  };
  const std::uint32_t mask = digit_mask(p) | (digit_mask(p + 16) << 16);
  n = mask == UINT32_MAX ? 32 : static_cast<std::size_t>(__builtin_ctz(~mask));
#else
  while (n < 32 && p + n < end && p[n] >= '0' && p[n] <= '9') {
    ++n;
  }
#endif
  return std::min(n, static_cast<std::size_t>(end - p));
}

/// The value of eight ASCII digits, without a chain of eight multiplications.
inline std::uint64_t parse_eight_digits(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

/// The value of `count` (at most 20) digits that are known not to exceed the
/// largest 64-bit value.
inline std::uint64_t parse_digits(const char* p, std::size_t count) {
  std::uint64_t value = 0;
  const std::size_t lead = count % 8;
  for (std::size_t i = 0; i < lead; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(p[i] - '0');
  }
  for (std::size_t i = lead; i < count; i += 8) {
    value = value * 100000000ULL + parse_eight_digits(p + i);
  }
  return value;
}


inline const char* line_reader::read_string(const char* p, const char* end, std::string_view& out,
                                            std::string& decoded) {
  const char* q = find_special(p, end);
  if (q == end) {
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
    const char* r = find_special(q, end);
    if (r == end) {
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

inline const char* line_reader::read_fast(const char* p, const char* end, line_record& out) {
  const auto take = [&](std::string_view literal) {
    if (static_cast<std::size_t>(end - p) < literal.size() || std::memcmp(p, literal.data(), literal.size()) != 0) {
      return false;
    }
    p += literal.size();
    return true;
  };
  if (!take("{\"name\":\"") || !(p = read_string(p, end, out.post.name, name_)) ||
      !take(",\"crypt\":\"") || !(p = read_string(p, end, out.post.crypt, crypt_)) ||
      !take(",\"date\":\"") || !(p = read_string(p, end, out.post.date, date_)) || !take(",\"id\":")) {
    return nullptr;
  }
  const char* digits = p;
  const std::size_t count = count_digits(p, end);
  // Twenty digits may pass the largest id; as many digits compare as text.
  if (count == 0 || count > 20 || (count > 1 && *digits == '0') ||
      (count == 20 && std::memcmp(digits, "18446744073709551615", 20) > 0)) {
    return nullptr;
  }
  p += count;
  if (p == end || *p != '}') {
    return nullptr;
  }
  const std::uint64_t id = parse_digits(digits, count);
  out.post.id = id;
  out.id_digits = {digits, count};
  ++p;
  if (p == end) {
    return end;
  }
  if (*p == '\n') {
    return p + 1;
  }
  if (*p == '\r' && end - p >= 2 && p[1] == '\n') {
    return p + 2;
  }
  return nullptr;
}

}  // namespace tolvek::store::detail
