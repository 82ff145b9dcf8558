// A first pass over the raw bytes of a request head, before the HTTP parser sees
// them. It finds where the head ends and refuses what the parser would let
// through or count wrongly: a bare LF or CR line ending, a folded (obs-fold)
// header line, white space before a field's colon, too many fields, a head that
// is still incomplete at the size limit.
//
//   head_scanner scan(settings{}.head);
//   auto r = scan.scan(buffered);                  // call again as more arrives
//   if (r.verdict == head_verdict::complete) parse(buffered.substr(r.start, r.end - r.start));
#pragma once

#include "main/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvek::main {

enum class head_verdict : std::uint8_t {
  incomplete,  ///< no end of head yet; buffer more and scan again
  complete,    ///< the head is [start, end) of what was scanned
  bad,         ///< malformed: answer 400
  too_large,   ///< too many fields, or max_bytes without an end: answer 431
};

struct head_scan {
  head_verdict verdict = head_verdict::incomplete;
  std::size_t start = 0;  ///< after the empty lines allowed before the request line
  std::size_t end = 0;    ///< one past the CRLF that ends the head
};

class head_scanner {
 public:
  explicit head_scanner(head_limits limits) noexcept : limits_(limits) {}

  /// Scans `buffered`, the bytes of the head from its first byte on; each call
  /// must pass at least what the previous one did, and resumes where it stopped.
  [[nodiscard]] head_scan scan(std::string_view buffered) noexcept;

  /// True once any byte has been scanned. The connection drops whole empty
  /// lines before a request first, so for it this means a head has begun.
  [[nodiscard]] bool started() const noexcept { return pos_ != 0; }

  void reset() noexcept;

 private:
  enum class state : std::uint8_t { leading, leading_cr, request_line, line_start, name, value, cr, end_cr, done };

  head_limits limits_;
  state state_ = state::leading;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t fields_ = 0;
};

}  // namespace tolvek::main
