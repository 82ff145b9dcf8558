#include "http/url.hpp"

#include "text/swar.hpp"
#include "text/utf8.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvek::http {
namespace {

namespace swar = text::swar;

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of each hex digit, -1 for every other byte.
constexpr auto hex_digits = [] {
  std::array<std::int8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<std::int8_t>(hex_value(static_cast<char>(b)));
  return t;
}();

// One escape at `r`, which holds "%": its byte goes to `w` and both move on.
// False when it is no escape to decode (malformed, or kept for routing).
template <bool keep_reserved>
inline bool decode_escape(const char*& r, const char* end, char*& w) noexcept {
  if (end - r <= 2) return false;
  const int hi = hex_digits[static_cast<unsigned char>(r[1])];
  const int lo = hex_digits[static_cast<unsigned char>(r[2])];
  if ((hi | lo) < 0) return false;
  const char byte = static_cast<char>(hi * 16 + lo);
  if (keep_reserved && (byte == '%' || byte == '/' || byte == '+')) return false;
  *w++ = byte;
  r += 3;
  return true;
}

// Copying `n` decoded bytes that sit in a register, for decoding in place:
// where the output trails the input by less than a whole store, a full store
// would overwrite input not yet read, so only the bytes that count are copied.
template <bool in_place, std::size_t width>
inline bool whole_store_fits(const char* r, const char* w, unsigned n) noexcept {
  return !in_place || n == width || static_cast<std::size_t>(r - w) >= width;
}

#if defined(__SSE2__)
template <bool plus_is_space>
inline __m128i load_block(const char* r) noexcept {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
  if (plus_is_space) {
    const __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
    v = _mm_xor_si128(v, _mm_and_si128(plus, _mm_set1_epi8('+' ^ ' ')));
  }
  return v;
}

inline __m128i percents_of(__m128i v) noexcept { return _mm_cmpeq_epi8(v, _mm_set1_epi8('%')); }

// Sixteen bytes from `r` to `w`, "+" turned into a space on the way; the count
// of leading bytes before the first "%" (16 when there is none), which are
// the bytes that count.
template <bool plus_is_space, bool in_place>
inline unsigned copy_block(const char* r, char* w) noexcept {
  const __m128i v = load_block<plus_is_space>(r);
  const auto percents = static_cast<unsigned>(_mm_movemask_epi8(percents_of(v)));
  const unsigned plain = percents == 0 ? 16U : static_cast<unsigned>(__builtin_ctz(percents));
  if (whole_store_fits<in_place, 16>(r, w, plain)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
  } else {
    alignas(16) char bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), v);
    std::memcpy(w, bytes, plain);
  }
  return plain;
}

// Sixty-four bytes from `r` to `w` when none of them is "%"; else nothing is
// written. All are read before any is written, so `w` may trail `r` by any amount.
template <bool plus_is_space>
inline bool copy_run(const char* r, char* w) noexcept {
  const __m128i v0 = load_block<plus_is_space>(r);
  const __m128i v1 = load_block<plus_is_space>(r + 16);
  const __m128i v2 = load_block<plus_is_space>(r + 32);
  const __m128i v3 = load_block<plus_is_space>(r + 48);
  const __m128i any = _mm_or_si128(_mm_or_si128(percents_of(v0), percents_of(v1)),
                                   _mm_or_si128(percents_of(v2), percents_of(v3)));
  if (_mm_movemask_epi8(any) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), v1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 32), v2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 48), v3);
  return true;
}
#endif

#if defined(__x86_64__)
// For each mask of the bytes of eight to keep, the indexes of those bytes in
// order, one a byte, as a byte shuffle takes them; the bytes past the kept
// ones are written too, and written over by what follows.
constexpr auto kept_bytes = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t order = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((mask >> i & 1U) != 0) order |= std::uint64_t{i} << (8 * k++);
    }
    t[mask] = order;
  }
  return t;
}();

// The value of each byte as a hex digit, and which bytes are hex digits.
struct hex_bytes {
  __m256i value;
  __m256i valid;
};

__attribute__((target("avx2"))) inline hex_bytes hex_of(__m256i c) noexcept {
  const __m256i digit = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
  const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit);
  const __m256i letter = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter);
  const __m256i value = _mm256_blendv_epi8(_mm256_add_epi8(letter, _mm256_set1_epi8(10)), digit, is_digit);
  return {value, _mm256_or_si256(is_digit, is_letter)};
}

// Eight decoded bytes of `from` (its low half, or its high half when `high`),
// those of `keep` only, to `w`; how many they are.
__attribute__((target("avx2"))) inline unsigned store_kept(__m128i from, unsigned keep, char* w) noexcept {
  const __m128i order = _mm_cvtsi64_si128(static_cast<long long>(kept_bytes[keep]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(from, order));
  return static_cast<unsigned>(__builtin_popcount(keep));
}

// Decodes thirty-two bytes at a time while at least 34 are left (an escape in
// the last two needs the two after them), escapes included: each "%" that two
// hex digits follow is turned into its byte and the two digits are left out.
// Escapes never overlap, since the digits of one are never "%". The blocks go
// on 32 bytes at a time whatever they hold, so that no load waits for the one
// before it: the digits of an escape at the end of a block are left out of the
// next. The output never runs ahead of the input, and every store ends at or
// before the input already read, so `w` may trail `r` by any amount. Gives
// back where input and output stand.
template <bool plus_is_space>
__attribute__((target("avx2"))) std::pair<const char*, char*> decode_blocks_avx2(const char* r, const char* end,
                                                                                 char* w) noexcept {
  std::uint32_t carried = 0;  // the first bytes of this block, digits of an escape before it
  for (; end - r >= 34; r += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
    if (plus_is_space) {
      const __m256i plus = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('+'));
      v = _mm256_xor_si256(v, _mm256_and_si256(plus, _mm256_set1_epi8('+' ^ ' ')));
    }
    const __m256i percents = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('%'));
    if ((_mm256_testz_si256(percents, percents) & static_cast<int>(carried == 0)) != 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
      w += 32;
      continue;
    }
    const hex_bytes hi = hex_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 1)));
    const hex_bytes lo = hex_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 2)));
    const __m256i escapes = _mm256_and_si256(percents, _mm256_and_si256(hi.valid, lo.valid));
    const __m256i bytes =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(hi.value, 4), _mm256_set1_epi8(static_cast<char>(0xF0))),
                        _mm256_and_si256(lo.value, _mm256_set1_epi8(0x0F)));
    const __m256i out = _mm256_blendv_epi8(v, bytes, escapes);
    const auto at = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(escapes)));
    const std::uint64_t dropped = (at << 1) | (at << 2) | carried;
    const auto keep = static_cast<std::uint32_t>(~dropped);
    carried = static_cast<std::uint32_t>(dropped >> 32);
    const __m128i low = _mm256_castsi256_si128(out);
    const __m128i high = _mm256_extracti128_si256(out, 1);
    w += store_kept(low, keep & 0xFF, w);
    w += store_kept(_mm_srli_si128(low, 8), keep >> 8 & 0xFF, w);
    w += store_kept(high, keep >> 16 & 0xFF, w);
    w += store_kept(_mm_srli_si128(high, 8), keep >> 24, w);
  }
  // Digits that the last block's escape took are not read again.
  return {r + std::popcount(carried), w};
}

bool has_avx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}
#endif

// Decodes [r, end) to `w` and returns the end of the output. The output never
// runs ahead of the input, so `w` may point into the input at or before `r`
// when `in_place` is set. Request paths and form bodies of up to a megabyte
// pass here, so runs without "%" are copied a block at a time ("+" turned into
// a space within the block) and only escapes take the byte-wise path. A block
// is stored whole even when an escape cuts it (but for the in-place case
// above): the bytes past the escape are written again from where the input
// goes on.
template <bool keep_reserved, bool plus_is_space, bool in_place>
char* decode_into(const char* r, const char* const end, char* w) noexcept {
#if defined(__x86_64__)
  // Fully decoded texts (form fields, path parameters) may be escapes from end
  // to end, as a browser sends punctuation and every non-ASCII character.
  if (!keep_reserved && end - r >= 34 && has_avx2()) {
    std::tie(r, w) = decode_blocks_avx2<plus_is_space>(r, end, w);
  }
#endif
  while (r != end) {
    // Where a block stops short, `r` is at a "%" and the byte-wise step takes it.
#if defined(__SSE2__)
    if (end - r >= 16) {
      const unsigned plain = copy_block<plus_is_space, in_place>(r, w);
      w += plain;
      r += plain;
      if (plain == 16) {
        // A run without escapes goes on four blocks at a time.
        for (; end - r >= 64 && copy_run<plus_is_space>(r, w); r += 64) w += 64;
        continue;
      }
    } else
#endif
    if (end - r >= 8) {
      std::uint64_t word = swar::load(r);
      if (plus_is_space) word ^= (swar::bytes_equal(word, '+') >> 7) * ('+' ^ ' ');
      const std::uint64_t percents = swar::bytes_equal(word, '%');
      const unsigned plain = percents == 0 ? 8U : swar::first_byte(percents);
      std::memcpy(w, &word, whole_store_fits<in_place, 8>(r, w, plain) ? 8 : plain);
      w += plain;
      r += plain;
      if (plain == 8) continue;
    }
    const char c = *r;
    if (c == '%' && decode_escape<keep_reserved>(r, end, w)) continue;
    *w++ = (plus_is_space && c == '+') ? ' ' : c;
    ++r;
  }
  return w;
}

// Decodes `in` into a buffer sized for the worst case, left unfilled: only
// the bytes written count.
template <bool keep_reserved, bool plus_is_space>
std::string decode(std::string_view in) {
  std::string out;
  out.resize_and_overwrite(in.size(), [in](char* dst, std::size_t) {
    return static_cast<std::size_t>(
        decode_into<keep_reserved, plus_is_space, false>(in.data(), in.data() + in.size(), dst) - dst);
  });
  return out;
}

}  // namespace

std::string percent_decode(std::string_view in, bool keep_reserved) {
  return keep_reserved ? decode<true, false>(in) : decode<false, false>(in);
}

std::string routing_path(std::string_view path) {
  std::string out = percent_decode(path, true);
  text::make_valid_utf8(out);
  return out;
}

std::string path_segment(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  text::make_valid_utf8(out);
  return out;
}

std::string form_component(std::string_view component) {
  // "+" becomes a space before escapes are decoded, so "%2B" still gives "+".
  std::string out = decode<false, true>(component);
  text::make_valid_utf8(out);
  return out;
}

void form_component_in_place(std::string& text, std::size_t at, std::size_t size) {
  char* const base = text.data();
  char* const w = decode_into<false, true, true>(base + at, base + at + size, base);
  text.resize(static_cast<std::size_t>(w - base));
  text::make_valid_utf8(text);
}

}  // namespace tolvek::http
