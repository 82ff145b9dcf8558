// How a pass ends on a fault: the first line that is not a record or not UTF-8,
// the UTF-8 of the text after it, which is checked a buffer at a time and
// never held, and the one rule (append_under_way.hpp, through the source) by
// which a bad unfinished last line is left out rather than failing the pass.
//
//   detail::tail_rule tail(source);
//   if (fault.unterminated && tail.left_out()) return {};   // left for the next pass
//   return detail::after_fault(blocks, std::move(fault), next_line, tail);
#pragma once

#include "store/detail/block_reader.hpp"
#include "store/detail/byte_source.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tolvek::store::detail {

/// A line that is not a record.
struct line_fault {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< of the line's first byte
  std::string fault;
  /// The fault is in the text after the last line feed, which may be a line that
  /// an append was still writing.
  bool unterminated = false;
};

/// What stops a pass: a read error (line 0) or a line that is not a record.
using pass_fault = line_fault;

/// Whether the text after the last line feed, which is bad, is left out: asked
/// of the source once, when it has been read to the end.
class tail_rule {
 public:
  explicit tail_rule(const byte_source& source) : source_(source) {}
  [[nodiscard]] bool left_out() {
    if (!leave_) {
      leave_ = source_.tail_may_be_under_way();
    }
    return *leave_;
  }

 private:
  const byte_source& source_;
  std::optional<bool> leave_;
};

/// The first line from the one starting at `p` (numbered `line`) up to `end` that
/// is not valid UTF-8; nothing when they all are. Offsets count from `base` at
/// `begin`.
[[nodiscard]] std::optional<line_fault> find_utf8_fault(const char* begin, std::size_t base, const char* p,
                                                        const char* end, std::size_t line);

/// How many bytes of `p`, `n` of them, end on a whole UTF-8 sequence: the bytes
/// of a sequence that runs past the end are left for the next piece. Invalid
/// bytes are not judged here.
[[nodiscard]] std::size_t whole_sequences(const char* p, std::size_t n);

/// A break in UTF-8 in the line numbered `line` at `offset`: the fault, judged
/// unfinished when no line feed follows it (`seen` says one did in the bytes
/// already handed over); the blocks are read on to find out.
[[nodiscard]] std::expected<pass_fault, pass_fault> utf8_fault_in_line(block_reader& blocks, std::size_t line,
                                                                       std::size_t offset, bool seen);

/// What a pass returns once it has met its first fault: a read error, or the
/// first break in UTF-8 in the text after it (the pieces from the block reader
/// on), unless that break is in an unfinished last line that is left out; else
/// the fault itself, unless it is itself in such a line. `line` is the number
/// of the first line the pieces start with.
[[nodiscard]] std::expected<void, pass_fault> after_fault(block_reader& blocks, pass_fault fault, std::size_t line,
                                                          tail_rule& tail);

}  // namespace tolvek::store::detail
