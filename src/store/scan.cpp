// The scanning kernels of stop_map and the choice between them. Each kernel
// classifies 256 bytes at a time into four words of the bitmap, and notes
// whether they hold a byte above 0x7F; the runs of such units go to simdjson's
// UTF-8 check (text::is_valid_utf8), which picks its own kernel. A UTF-8 sequence holds no ASCII byte,
// so a run that an all-ASCII unit (or the block's edge) bounds on each side is
// valid exactly when the text there is: the check sees only the runs, and in
// text that is nearly all ASCII it costs almost nothing.
#include "store/detail/scan.hpp"

#include "text/utf8.hpp"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvek::store::detail {
namespace {

// The units that hold a byte above 0x7F, gathered into runs and checked as each
// run ends.
class utf8_runs {
 public:
  void unit(const char* at, bool high) {
    if (high) {
      if (run_ == nullptr) {
        run_ = at;
      }
    } else if (run_ != nullptr) {
      end_run(at);
    }
  }
  bool finish(const char* end) {
    if (run_ != nullptr) {
      end_run(end);
    }
    return valid_;
  }

 private:
  void end_run(const char* end) {
    valid_ = text::is_valid_utf8(run_, static_cast<std::size_t>(end - run_)) && valid_;
    run_ = nullptr;
  }

  const char* run_ = nullptr;
  bool valid_ = true;
};

// Bytes above 0x7F are stops too: the fast path passes over them within a
// string, and marking them costs the kernels nothing.
// The kernels classify a unit of four chunks, 256 bytes, at a time: four words
// of the bitmap, and whether any of the bytes is above 0x7F.
constexpr std::size_t unit = 256;

// Eight bytes at a time in a 64-bit word, for CPUs without the vector kernels:
// each test leaves bit 7 of a byte set where the byte is a stop. Nothing carries
// from one byte into the next: every sum stays below 0x100 in each byte.
constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_high = 0x8080808080808080ULL;
constexpr std::uint64_t byte_low7 = 0x7F7F7F7F7F7F7F7FULL;

// Bit 7 set in the bytes that are zero.
std::uint64_t zero_bytes(std::uint64_t v) { return ~(((v & byte_low7) + byte_low7) | v | byte_low7); }

// The stops of eight bytes, the first in bit 0.
std::uint32_t stops_of_eight(const char* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, 8);
  // Below 0x20 (adding 0x60 leaves bit 7 clear) or above 0x7F.
  const std::uint64_t control_or_high = (~((x & byte_low7) + 0x6060606060606060ULL) | x) & byte_high;
  const std::uint64_t hits = zero_bytes(x ^ (byte_ones * '"')) | zero_bytes(x ^ (byte_ones * '\\')) | control_or_high;
  // Gathers bit 7 of byte i into bit 56 + i; no two products meet.
  return static_cast<std::uint32_t>(((hits >> 7) * 0x0102040810204080ULL) >> 56);
}

bool classify_plain(const char* p, std::uint64_t* words) {
  std::uint64_t any = 0;
  for (unsigned w = 0; w < 4; ++w) {
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 8; ++i) {
      bits |= static_cast<std::uint64_t>(stops_of_eight(p + w * 64 + i * 8)) << (i * 8);
      std::uint64_t x = 0;
      std::memcpy(&x, p + w * 64 + i * 8, 8);
      any |= x;
    }
    words[w] = bits;
  }
  return (any & byte_high) != 0;
}

// The scan of [p, p + size) into words[0 .. size / 64], with the bit just past
// the end set; `classify` classifies one unit. The bytes after the last whole
// unit are classified as a unit padded with spaces (no stop, no high byte).
template <bool (*classify)(const char*, std::uint64_t*)>
inline bool scan_with(const char* p, std::size_t size, std::uint64_t* words) {
  utf8_runs utf8;
  const std::size_t whole = size / unit;
  for (std::size_t i = 0; i < whole; ++i) {
    utf8.unit(p + i * unit, classify(p + i * unit, words + i * 4));
  }
  const std::size_t rest = size % unit;
  std::array<char, unit> tail;
  std::memset(tail.data(), ' ', tail.size());
  std::memcpy(tail.data(), p + whole * unit, rest);
  std::array<std::uint64_t, 4> last{};
  utf8.unit(p + whole * unit, classify(tail.data(), last.data()));
  std::memcpy(words + whole * 4, last.data(), (rest / 64 + 1) * sizeof(std::uint64_t));
  words[size / 64] |= std::uint64_t{1} << (size % 64);
  return utf8.finish(p + size);
}

bool scan_plain(const char* p, std::size_t size, std::uint64_t* words) {
  return scan_with<classify_plain>(p, size, words);
}

#if defined(__x86_64__)

// A stop is '"' or '\\', or below 0x20 or above 0x7F: below 0x20 as a signed byte.
inline std::uint64_t stops_sse2(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control_or_high)));
}

bool classify_sse2(const char* p, std::uint64_t* words) {
  __m128i any = _mm_setzero_si128();
  for (unsigned w = 0; w < 4; ++w) {
    const char* at = p + w * 64;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
    words[w] = stops_sse2(a) | (stops_sse2(b) << 16) | (stops_sse2(c) << 32) | (stops_sse2(d) << 48);
    any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  return _mm_movemask_epi8(any) != 0;
}

bool scan_sse2(const char* p, std::size_t size, std::uint64_t* words) {
  return scan_with<classify_sse2>(p, size, words);
}

// '"' and '\\' in one lookup: the table holds each at the index of its low four
// bits and 0x80 (which no ASCII byte equals) elsewhere, and the lookup gives 0
// for a byte above 0x7F, so a byte equals its entry only if it is one of the two.
__attribute__((target("avx2"))) inline std::uint64_t stops_avx2(__m256i v) {
  const auto x = static_cast<char>(0x80);
  const __m256i table = _mm256_setr_epi8(x, x, '"', x, x, x, x, x, x, x, x, x, '\\', x, x, x,  //
                                         x, x, '"', x, x, x, x, x, x, x, x, x, '\\', x, x, x);
  const __m256i quote_or_backslash = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
  const __m256i control_or_high = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(quote_or_backslash, control_or_high)));
}

__attribute__((target("avx2"))) inline bool classify_avx2(const char* p, std::uint64_t* words) {
  __m256i any = _mm256_setzero_si256();
  for (unsigned w = 0; w < 4; ++w) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + w * 64));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + w * 64 + 32));
    words[w] = stops_avx2(a) | (stops_avx2(b) << 32);
    any = _mm256_or_si256(any, _mm256_or_si256(a, b));
  }
  return _mm256_movemask_epi8(any) != 0;
}

// flatten: the loop of scan_with and the classification are compiled into this
// function, where AVX2 may be used.
__attribute__((target("avx2"), flatten)) bool scan_avx2(const char* p, std::size_t size, std::uint64_t* words) {
  return scan_with<classify_avx2>(p, size, words);
}

#endif

using kernel_fn = bool (*)(const char*, std::size_t, std::uint64_t*);

kernel_fn kernel_of(scan_kernel k) {
  switch (k) {
#if defined(__x86_64__)
    case scan_kernel::sse2: return scan_sse2;
    case scan_kernel::avx2: return scan_avx2;
#endif
    default: return scan_plain;
  }
}

constexpr std::array all_kernels{scan_kernel::plain, scan_kernel::sse2, scan_kernel::avx2};

std::span<const scan_kernel> supported() {
  static const std::span<const scan_kernel> kernels = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return std::span(all_kernels).first(__builtin_cpu_supports("avx2") ? 3 : 2);
#else
    return std::span(all_kernels).first(1);
#endif
  }();
  return kernels;
}

std::atomic<scan_kernel> active{supported().back()};

}  // namespace

std::string_view name_of(scan_kernel k) {
  switch (k) {
    case scan_kernel::plain: return "plain";
    case scan_kernel::sse2: return "sse2";
    case scan_kernel::avx2: return "avx2";
  }
  return "?";
}

std::span<const scan_kernel> supported_scan_kernels() { return supported(); }

scan_kernel active_scan_kernel() { return active.load(std::memory_order_relaxed); }

bool use_scan_kernel(scan_kernel k) {
  for (const scan_kernel s : supported()) {
    if (s == k) {
      active.store(k, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool stop_map::scan(const char* begin, std::size_t size) { return scan(begin, size, active_scan_kernel()); }

bool stop_map::scan(const char* begin, std::size_t size, scan_kernel k) {
  begin_ = begin;
  size_ = size;
  // The word of the end and three more that next() may read.
  words_.resize(size / 64 + 4);
  return kernel_of(k)(begin, size, words_.data());
}

}  // namespace tolvek::store::detail
