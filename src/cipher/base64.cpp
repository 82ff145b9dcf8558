#include "cipher/base64.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvek::cipher {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one lookup per half of a
// three-byte group instead of one per character.
constexpr auto pair_table = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = {alphabet[i >> 6], alphabet[i & 63]};
  }
  return table;
}();

// Decoding tables, one per place in a group of four. Each entry holds the
// character's six bits already shifted to where they land in the three output
// bytes (byte 0 in the lowest 8 bits), so a group decodes with three ORs.
// A character outside the alphabet maps to `invalid`, which sets bit 24:
// no valid combination reaches it, so one test per text finds any bad byte.
constexpr std::uint32_t invalid = 0x01FF'FFFF;

enum class place { first, second, third, fourth };

constexpr std::uint32_t bits_at(place p, std::uint32_t v) {
  switch (p) {
    case place::first: return v << 2;
    case place::second: return (v >> 4) | ((v & 0x0F) << 12);
    case place::third: return ((v >> 2) << 8) | ((v & 0x03) << 22);
    case place::fourth: return v << 16;
  }
  return invalid;
}

constexpr std::array<std::uint32_t, 256> make_decode_table(place p) {
  std::array<std::uint32_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = bits_at(p, static_cast<std::uint32_t>(i));
  }
  return table;
}

constexpr auto d0 = make_decode_table(place::first);
constexpr auto d1 = make_decode_table(place::second);
constexpr auto d2 = make_decode_table(place::third);
constexpr auto d3 = make_decode_table(place::fourth);

// The six-bit value of an alphabet character, for the final partial group.
constexpr auto six_bits = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

inline std::uint64_t load_big_endian_64(const unsigned char* src) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | src[i];
  return v;
}

inline void put_pair(char* dst, const std::array<char, 2>& pair) {
  std::memcpy(dst, pair.data(), 2);
}

inline std::uint32_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

#if defined(__x86_64__)
// Twenty-four bytes to thirty-two characters. Each 128-bit half holds twelve of
// the bytes: the load starts four bytes early, so that the low half's twelve
// are its bytes 4-15 and the high half's its bytes 0-11. They are spread to one 32-bit word per three-byte group, the four six-bit
// values are moved to one byte each with two multiplies, and each value gets
// the offset of its range of the alphabet from a byte shuffle.
__attribute__((target("avx2"))) inline __m256i encode_block(__m256i loaded) noexcept {
  const __m256i groups = _mm256_shuffle_epi8(
      loaded, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  // high half
                              14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));  // low half
  const __m256i first_and_third =
      _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_and_fourth =
      _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(first_and_third, second_and_fourth);
  // 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/': the offset from each value
  // to its character, picked by range.
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// Encodes twenty-four bytes a step while 28 are left from `src` (each load
// takes four before and four after its bytes); the first step's load is made
// from a copy, so that nothing before `bytes` is read. Gives back how many
// bytes it encoded, a multiple of 3.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(char* dst, const unsigned char* src,
                                                               std::size_t size) noexcept {
  if (size < 28) return 0;
  alignas(32) unsigned char first[32] = {};
  std::memcpy(first + 4, src, 28);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), encode_block(_mm256_load_si256(reinterpret_cast<const __m256i*>(first))));
  std::size_t done = 24;
  for (; size - done >= 28; done += 24) {
    const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 3 * 4), encode_block(loaded));
  }
  return done;
}

// Thirty-two characters to twenty-four bytes, or false when one of them is not
// in the alphabet ("=" included), leaving that block to the byte-wise path. Each
// character's class comes from its low and high nibble by two byte shuffles
// (their ANDs are zero only for alphabet characters), and the offset from the
// character to its six-bit value from a third; the values are packed two, then
// four at a time with multiply-adds, and the three bytes of each group gathered.
__attribute__((target("avx2"))) inline bool decode_block(const unsigned char* src, char* dst) noexcept {
  const __m256i lo_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A,  //
                                              0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10,  //
                                              0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10);
  // By high nibble ("/" apart): '+' 0x2B +19, '/' +16, digits +4, letters -65 and -71.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), slash);
  const __m256i lo = _mm256_shuffle_epi8(lo_classes, _mm256_and_si256(chars, slash));
  const __m256i hi = _mm256_shuffle_epi8(hi_classes, hi_nibbles);
  if (_mm256_testz_si256(lo, hi) == 0) return false;
  const __m256i is_slash = _mm256_cmpeq_epi8(chars, slash);
  const __m256i values =
      _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, hi_nibbles)));
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i bytes = _mm256_shuffle_epi8(
      groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                               2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i packed = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
  return true;
}

// Decodes whole groups thirty-two characters a step while the groups left,
// `groups` of them, leave room for each step's 32-byte store (eleven groups
// make 33 bytes). Gives back how many groups it decoded; it stops early at a
// block with a character outside the alphabet, which the byte-wise path then
// finds.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* src, char* dst,
                                                               std::size_t groups) noexcept {
  std::size_t done = 0;
  for (; groups - done >= 11 && decode_block(src + 4 * done, dst + 3 * done); done += 8) {
  }
  return done;
}

bool has_avx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}
#endif

}  // namespace

std::size_t base64_size(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

void base64_encode_to(char* dst, std::string_view bytes) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  // Post texts of up to a megabyte are encoded here, a third of encrypting them.
  if (bytes.size() >= 28 && has_avx2()) {
    const std::size_t done = encode_blocks_avx2(dst, src, bytes.size());
    src += done;
    dst += done / 3 * 4;
    bytes.remove_prefix(done);
  }
#endif
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::size_t g = 0;
  // Two groups per step from one eight-byte load. The load's last two bytes
  // belong to the next step, so a step runs only while eight are left.
  for (; g + 2 < whole || (g + 2 == whole && rest >= 2); g += 2, src += 6, dst += 8) {
    const std::uint64_t v = load_big_endian_64(src);
    put_pair(dst, pair_table[(v >> 52) & 0xFFF]);
    put_pair(dst + 2, pair_table[(v >> 40) & 0xFFF]);
    put_pair(dst + 4, pair_table[(v >> 28) & 0xFFF]);
    put_pair(dst + 6, pair_table[(v >> 16) & 0xFFF]);
  }
  for (; g < whole; ++g, src += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    put_pair(dst, pair_table[v >> 12]);
    put_pair(dst + 2, pair_table[v & 0xFFF]);
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{src[0]} << 4;
    dst[0] = alphabet[v >> 6];
    dst[1] = alphabet[v & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = ((std::uint32_t{src[0]} << 8) | src[1]) << 2;
    dst[0] = alphabet[v >> 12];
    dst[1] = alphabet[(v >> 6) & 63];
    dst[2] = alphabet[v & 63];
    dst[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  const std::size_t length = base64_size(bytes.size());
  out.resize_and_overwrite(at + length, [&](char* dst, std::size_t) {
    base64_encode_to(dst + at, bytes);
    return at + length;
  });
}

std::optional<std::string> base64_decode(std::string_view text) {
  // At most two "=" count as padding; a third one from the end stays in the
  // body and fails there as a character outside the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  const std::string_view body = text.substr(0, text.size() - pad);
  const std::size_t tail = body.size() % 4;

  // A lone character in the final group carries less than a byte; "=" may fill
  // only the third and fourth places, so after three characters one "=" fits.
  if (tail == 1) return std::nullopt;
  if (pad != 0 && tail == 0) return std::nullopt;
  if (pad == 2 && tail == 3) return std::nullopt;

  const std::size_t whole = body.size() / 4;
  const std::size_t length = 3 * whole + (tail == 0 ? 0 : tail - 1);

  std::string out;
  bool ok = true;
  out.resize_and_overwrite(length, [&](char* dst, std::size_t) {
    std::uint32_t seen = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(body.data());
    std::size_t g = 0;
#if defined(__x86_64__)
    // The stored text of a post of a megabyte passes here on every view of it.
    if (whole >= 11 && has_avx2()) {
      g = decode_blocks_avx2(src, dst, whole);
      src += 4 * g;
      dst += 3 * g;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Two groups per step, each stored as four bytes whose last one the next
      // store overwrites; so the step needs a group after it to write into.
      for (; g + 2 < whole; g += 2, src += 8, dst += 6) {
        const std::uint32_t a = d0[src[0]] | d1[src[1]] | d2[src[2]] | d3[src[3]];
        const std::uint32_t b = d0[src[4]] | d1[src[5]] | d2[src[6]] | d3[src[7]];
        seen |= a | b;
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + 3, &b, 4);
      }
    }
    for (; g < whole; ++g, src += 4, dst += 3) {
      const std::uint32_t v = d0[src[0]] | d1[src[1]] | d2[src[2]] | d3[src[3]];
      seen |= v;
      dst[0] = static_cast<char>(v & 0xFF);
      dst[1] = static_cast<char>((v >> 8) & 0xFF);
      dst[2] = static_cast<char>((v >> 16) & 0xFF);
    }
    if (seen >= 0x0100'0000) {
      ok = false;
      return length;
    }
    if (tail == 0) return length;

    const std::size_t base = 4 * whole;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < tail; ++i) {
      const std::uint8_t c = six_bits[byte_at(body, base + i)];
      if (c == 0xFF) {
        ok = false;
        return length;
      }
      v = (v << 6) | c;
    }
    // Bits of the last character that make up no whole byte must be zero, or
    // two different texts would decode to the same bytes.
    if (tail == 2) {
      if ((v & 0x0F) != 0) ok = false;
      dst[0] = static_cast<char>(v >> 4);
    } else {
      if ((v & 0x03) != 0) ok = false;
      dst[0] = static_cast<char>(v >> 10);
      dst[1] = static_cast<char>((v >> 2) & 0xFF);
    }
    return length;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tolvek::cipher
