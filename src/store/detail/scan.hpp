// The structural scan of the store pass: one pass over a block of store text
// that marks every quotation mark, backslash, control byte (line feeds and
// carriage returns among them) and byte above 0x7F in a bitmap, and checks that
// the block is UTF-8 on the way. The fast path then finds the end of every field of a line with a
// look into the bitmap, however long the field, instead of scanning it again.
//
// The kernel is picked once, when the process starts: 32 bytes at a time with
// AVX2 on a CPU that has it, 16 at a time with SSE2 on any other x86-64, 8 at a
// time in a 64-bit word elsewhere (arm64 among them). All of them give the same
// bitmap and the same verdict.
//
//   detail::stop_map stops;
//   if (!stops.scan(block.data(), block.size())) report_utf8_fault();
//   const char* q = stops.next(p);   // first stop at or after p, or the block's end
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::store::detail {

enum class scan_kernel {
  plain,  ///< eight bytes at a time in a 64-bit word, on any CPU
  sse2,   ///< 16 bytes at a time, on any x86-64
  avx2,   ///< 32 bytes at a time, where the CPU has AVX2
};

/// The name of a kernel, for benchmarks and test traces.
[[nodiscard]] std::string_view name_of(scan_kernel k);

/// The kernels that this CPU runs, the plain one first.
[[nodiscard]] std::span<const scan_kernel> supported_scan_kernels();

/// The kernel that passes use: the widest one this CPU runs, unless a test chose
/// another with use_scan_kernel.
[[nodiscard]] scan_kernel active_scan_kernel();

/// Makes every later scan use `k`, for tests and benchmarks that hold the
/// kernels to the same results; false (and no change) when this CPU cannot run
/// it. Not to be called while a pass runs on another thread.
bool use_scan_kernel(scan_kernel k);

/// The bitmap of a scan as a value to keep in registers: what the fast path
/// reads its lines with. Valid while its stop_map is neither scanned again nor
/// gone.
class stop_view {
 public:
  stop_view(const char* begin, const std::uint64_t* words) : begin_(begin), words_(words) {}

  /// The bitmap's 128 bits from `p` on, the bit of `p` lowest in the first word:
  /// `p` lies within the scanned bytes or at their end.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> window(const char* p) const {
    const auto at = static_cast<std::size_t>(p - begin_);
    const std::uint64_t* w = words_ + at / 64;
    const unsigned shift = at % 64;
    // Shifting by one and then by 63 - shift (which is ~shift in six bits)
    // stays defined when shift is 0.
    const unsigned rest = ~shift & 63;
    return {(w[0] >> shift) | ((w[1] << 1) << rest), (w[1] >> shift) | ((w[2] << 1) << rest)};
  }

  /// The bitmap's bits from `p` on with one load of the byte that holds the
  /// bit of `p`: at least its first 57 bits, the bit of `p` lowest, and clear
  /// bits above them, which may hide stops. `p` lies within the scanned bytes
  /// or at their end.
  [[nodiscard]] std::uint64_t near(const char* p) const {
    const auto at = static_cast<std::size_t>(p - begin_);
    std::uint64_t bits = 0;
    std::memcpy(&bits, reinterpret_cast<const char*>(words_) + at / 8, sizeof bits);
    return bits >> (at % 8);
  }

  /// The first stop at or after `p`, or the end of the scanned bytes; `p` lies
  /// within them or at their end.
  [[nodiscard]] const char* next(const char* p) const {
    const auto at = static_cast<std::size_t>(p - begin_);
    std::size_t word = at / 64;
    std::uint64_t bits = words_[word] >> (at % 64);
    if (bits != 0) {
      return p + __builtin_ctzll(bits);
    }
    // Four words at a time over a long field; the bit just past the end is
    // always set, and three words after it are there to be read, so both loops
    // stop.
    ++word;
    while ((words_[word] | words_[word + 1] | words_[word + 2] | words_[word + 3]) == 0) {
      word += 4;
    }
    while ((bits = words_[word]) == 0) {
      ++word;
    }
    return begin_ + word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
  }

 private:
  const char* begin_;
  const std::uint64_t* words_;
};

/// One block's bitmap of stops: '"', '\\', the bytes below 0x20 and those above
/// 0x7F, which are all the bytes that may end a run of plain ASCII string text.
class stop_map {
 public:
  /// Scans [begin, begin + size) with the active kernel; 64 bytes after it must
  /// be readable. Returns whether the bytes are valid UTF-8; the bitmap is made
  /// either way.
  bool scan(const char* begin, std::size_t size);
  /// The same with a kernel of one's choice, which this CPU must run.
  bool scan(const char* begin, std::size_t size, scan_kernel k);

  [[nodiscard]] stop_view view() const { return {begin_, words_.data()}; }
  /// See stop_view::next.
  [[nodiscard]] const char* next(const char* p) const { return view().next(p); }

  /// The bitmap itself, one bit a byte and the end marked, for tests.
  [[nodiscard]] std::span<const std::uint64_t> words() const {
    return std::span(words_).first(size_ / 64 + 1);
  }

 private:
  const char* begin_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace tolvek::store::detail
