// A line longer than the block buffer: read a buffer at a time, checked whole by
// the general JSON checker, and kept only as far as its visitor reads it.
//
//   if (blocks.long_line()) {
//     if (auto done = detail::read_long_line(blocks, block, line, reader, visit, keep, tail)) return *done;
//   }
#pragma once

#include "store/detail/block_reader.hpp"
#include "store/detail/line_reader.hpp"
#include "store/detail/pass_faults.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace tolvek::store::detail {

/// Hands a long line's record on, once a line: the visitor behind `to`.
struct record_sink {
  void* to;
  void (*record)(void* to, const line_record& r);
};

/// Reads the line longer than the block buffer whose first bytes are `first`,
/// numbered `line` + 1 (which `line` then becomes), a piece at a time, keeping
/// only the texts in `keep` (name_text | crypt_text | date_text), and hands its
/// record to `sink`. Gives nothing when the pass goes on after it, else what the
/// pass returns.
[[nodiscard]] std::optional<std::expected<void, pass_fault>> read_long_line(block_reader& blocks,
                                                                            std::string_view first,
                                                                            std::size_t& line, line_reader& reader,
                                                                            record_sink sink, unsigned keep,
                                                                            tail_rule& tail);

/// The same for a visitor.
template <class Visit>
[[nodiscard]] std::optional<std::expected<void, pass_fault>> read_long_line(block_reader& blocks,
                                                                            std::string_view first,
                                                                            std::size_t& line, line_reader& reader,
                                                                            Visit& visit, unsigned keep,
                                                                            tail_rule& tail) {
  const record_sink sink{&visit, [](void* to, const line_record& r) { static_cast<Visit*>(to)->record(r); }};
  return read_long_line(blocks, first, line, reader, sink, keep, tail);
}

}  // namespace tolvek::store::detail
