/*
 * Finds where bad UTF-8 makes a pass fail, and settles which of two faults is reported. One search
 * looks through text already in memory. The other takes over once a pass has a fault: it reads the
 * remaining blocks, because bad UTF-8 further on is reported in place of the earlier fault. A
 * fault in a last line without a line feed counts only if the tail rule does not leave that line
 * out.
 */
#include "store/detail/pass_faults.hpp"

#include "store/detail/line_reader.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tolvek::store::detail {
namespace {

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
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the final else, as do
    // stray continuation bytes and 0xF5 and above.
    if (u >= 0xC2 && u <= 0xDF) {
      len = 2;
    } else if (u == 0xE0) {
      // The narrowed second byte bars overlong forms here and after 0xF0, surrogates after 0xED,
      // and values above U+10FFFF after 0xF4.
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
    // The length test must come first: it keeps b[i + 1] within the text when a sequence is cut
    // off.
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

}  // namespace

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
      // A piece ending in E2 82 finds the lead byte at back 2 with len 3, so n - 2 is returned.
      return len > back ? n - back : n;
    }
  }
  return n;
}

std::expected<pass_fault, pass_fault> utf8_fault_in_line(block_reader& blocks, std::size_t line, std::size_t offset,
                                                         bool seen) {
  bool line_feed_after = seen;
  while (!line_feed_after && !blocks.at_end()) {
    auto more = blocks.next(false);
    if (!more) {
      return std::unexpected(pass_fault{0, blocks.offset(), std::move(more.error())});
    }
    line_feed_after = std::memchr(more->data(), '\n', more->size()) != nullptr;
  }
  return pass_fault{line, offset, "not valid UTF-8", !line_feed_after};
}

std::expected<void, pass_fault> after_fault(block_reader& blocks, pass_fault fault, std::size_t line,
                                            tail_rule& tail) {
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
      // The first block must start at the start of `line`, since its offset is taken as that
      // line's.
      line_start = blocks.offset();
      first = false;
    }
    if (n == 0) {
      if (fault.unterminated && tail.left_out()) {
        return {};
      }
      return std::unexpected(std::move(fault));
    }
    // At the end no later piece can complete a sequence, so a cut-off one is judged as bad.
    const std::size_t use = blocks.at_end() ? n : whole_sequences(p, n);
    if (!text::is_valid_utf8(p, use)) {
      const std::size_t bad = first_bad_utf8(p, use);
      // Line and offset are settled before utf8_fault_in_line, which moves the reader on.
      line += static_cast<std::size_t>(std::count(p, p + bad, '\n'));
      if (const auto* lf = static_cast<const char*>(memrchr(p, '\n', bad))) {
        line_start = blocks.offset() + static_cast<std::size_t>(lf + 1 - p);
      }
      auto utf8 = utf8_fault_in_line(blocks, line, line_start, std::memchr(p + bad, '\n', n - bad) != nullptr);
      if (!utf8) {
        return std::unexpected(std::move(utf8.error()));
      }
      if (utf8->unterminated && tail.left_out()) {
        return std::unexpected(std::move(fault));
      }
      return std::unexpected(std::move(*utf8));
    }
    line += static_cast<std::size_t>(std::count(p, p + use, '\n'));
    if (const auto* lf = static_cast<const char*>(memrchr(p, '\n', use))) {
      line_start = blocks.offset() + static_cast<std::size_t>(lf + 1 - p);
    }
    blocks.keep_from(use);
  }
}

}  // namespace tolvek::store::detail
