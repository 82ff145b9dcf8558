// The store pass, the code that runs for every line of every reading: blocks of
// whole lines from a byte source (block_reader.hpp), the structural scan of each
// block (scan.hpp), which checks its UTF-8 as well, and the line loop, which
// hands every line to the line reader (line_reader.hpp) and every record to the
// visitor. A template, so that each visitor's pass is compiled where it is used
// with the visitor's record() compiled into the line loop.
//
//   detail::line_reader reader;
//   auto ok = detail::read_store(source, detail::default_block_size, reader,
//                                detail::read_path::fast_when_possible,
//                                [&](const detail::line_record& r) { use(r.post); });
//   if (!ok) report(ok.error().line, ok.error().fault);
#pragma once

#include "store/detail/block_reader.hpp"
#include "store/detail/byte_source.hpp"
#include "store/detail/line_reader.hpp"
#include "store/detail/long_line.hpp"
#include "store/detail/pass_faults.hpp"
#include "store/detail/scan.hpp"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvek::store::detail {

/// What a visitor of a pass is asked besides record(), and the answers of one
/// that says nothing: a visitor derives from it and hides what it answers
/// otherwise.
class line_visitor {
 public:
  /// Whether it reads post.id, asked once a pass: one that only copies or
  /// compares id_digits says no, and the fast path then checks the digits
  /// without working out their value.
  [[nodiscard]] bool reads_id_value() const { return true; }
  /// Which texts (name_text | crypt_text | date_text) it reads of a line longer
  /// than the block buffer, asked once a pass. Such a line is read a buffer at a
  /// time and checked whole, but only these texts are kept; the others reach
  /// record() empty, with their places in line_record::left_out.
  [[nodiscard]] unsigned long_line_texts() const { return all_texts; }
  /// Told once, early in the first block: `rows` records in the first `read`
  /// bytes of a text of at most `total` bytes, so that room can be made at once
  /// for about as many rows as the rest holds at that rate.
  void expect(std::size_t /*rows*/, std::size_t /*read*/, std::size_t /*total*/) {}
};

/// What a pass hands its records to.
template <class V>
concept pass_visitor = requires(V& v, const line_record& r, std::size_t n) {
  v.record(r);
  { v.reads_id_value() } -> std::convertible_to<bool>;
  { v.long_line_texts() } -> std::convertible_to<unsigned>;
  v.expect(n, n, n);
};

// ---------------------------------------------------------------------------
// The run of the writer's usual lines

/// The writer's usual lines from `p` on, each handed to `visit`, until a line
/// of another form or `limit`; counts them into `line` and returns where it
/// stopped.
template <bool Value, class Visit>
[[gnu::always_inline]] inline const char* plain_lines(line_reader& reader, const char* p, const char* end,
                                                      const char* limit, stop_view stops, line_record& record,
                                                      Visit& visit, std::size_t& line) {
  std::size_t lines = line;
  // read_plain's room of 256 bytes before `end`, checked once for the run:
  // the line past it goes back to the caller, which reads it the checked way.
  const char* const roomy = end - limit >= line_reader::plain_room ? limit
                            : end - p > line_reader::plain_room    ? end - line_reader::plain_room
                                                                   : p;
  while (p < roomy) {
    const char* next = reader.read_plain_roomy<Value>(p, end, stops, record);
    if (next == nullptr) {
      break;
    }
    ++lines;
    visit.record(record);
    p = next;
  }
  line = lines;
  return p;
}

/// plain_lines as a function of its own, so that the few values of its loop
/// stay in registers.
template <bool Value, class Visit>
[[gnu::noinline]] const char* plain_run_any(line_reader& reader, const char* p, const char* end, const char* limit,
                                            stop_view stops, line_record& record, Visit& visit, std::size_t& line) {
  return plain_lines<Value>(reader, p, end, limit, stops, record, visit, line);
}

#if defined(__x86_64__)
/// The same where the CPU has AVX2, and with it BMI1 and BMI2: shifts by a
/// register and bit counts in one instruction each.
template <bool Value, class Visit>
[[gnu::noinline, gnu::target("avx2,bmi,bmi2")]] const char* plain_run_avx2(line_reader& reader, const char* p,
                                                                          const char* end, const char* limit,
                                                                          stop_view stops, line_record& record,
                                                                          Visit& visit, std::size_t& line) {
  return plain_lines<Value>(reader, p, end, limit, stops, record, visit, line);
}
#endif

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

// ---------------------------------------------------------------------------
// The pass

/// One pass of `Visit` over a source; read_store below runs it.
template <class Visit>
class store_pass {
 public:
  store_pass(byte_source& source, std::size_t block_size, line_reader& reader, read_path path, Visit& visit)
      : blocks_(source, block_size),
        reader_(reader),
        path_(path),
        visit_(visit),
        tail_(source),
        id_value_(visit.reads_id_value()),
        long_texts_(visit.long_line_texts()) {}

  std::expected<void, pass_fault> run() {
    for (bool first = true;; first = false) {
      auto got = blocks_.next();
      if (!got) {
        return std::unexpected(pass_fault{0, blocks_.offset(), std::move(got.error())});
      }
      if (got->empty()) {
        return {};
      }
      if (auto done = blocks_.long_line() ? read_long_line(blocks_, *got, line_, reader_, visit_, long_texts_, tail_)
                                          : read_block(*got, first)) {
        return std::move(*done);
      }
    }
  }

 private:
  // The lines of one block: nothing when the pass goes on after it, else what
  // the pass returns.
  std::optional<std::expected<void, pass_fault>> read_block(std::string_view block, bool first) {
    const char* const begin = block.data();
    const char* end = begin + block.size();
    const bool tail_cut = !stops_.scan(begin, block.size());
    if (tail_cut) {
      // The scan leaves its bitmap whole even where UTF-8 breaks, for the
      // lines before an unfinished last line that is left out.
      auto fault = *find_utf8_fault(begin, blocks_.offset(), begin, end, line_ + 1);
      if (!fault.unterminated || !tail_.left_out()) {
        return std::unexpected(std::move(fault));
      }
      // Only the unfinished last line breaks UTF-8, and an append may still be
      // writing it: every line before it is read and checked as usual.
      end = begin + (fault.offset - blocks_.offset());
    }
    // The visitor is told the rate of rows once the first 16 KiB of lines are
    // read, early enough for its room to be made before most rows come.
    const char* expect_at = first ? begin + std::min<std::size_t>(block.size(), 16 * 1024) : end + 1;
    if (auto done = read_lines(begin, end, expect_at, tail_cut)) {
      return done;
    }
    if (tail_cut) {
      return std::optional<std::expected<void, pass_fault>>(std::in_place);
    }
    if (expect_at <= end) {
      visit_.expect(line_, blocks_.offset() + block.size(), blocks_.size_bound());
    }
    return std::nullopt;
  }

  // The lines from `begin` to `end`, telling the visitor the rate at
  // `expect_at`, which then moves past `end`; `tail_cut` when an unfinished
  // last line was cut off at `end`.
  std::optional<std::expected<void, pass_fault>> read_lines(const char* const begin, const char* const end,
                                                            const char*& expect_at, bool tail_cut) {
    for (const char* p = begin; p < end;) {
      if (p >= expect_at) [[unlikely]] {
        visit_.expect(line_, blocks_.offset() + static_cast<std::size_t>(p - begin), blocks_.size_bound());
        expect_at = end + 1;
      }
      if (path_ == read_path::fast_when_possible) {
        // A run of the writer's usual lines, up to the first other line or
        // the point where the visitor is to be told the rate.
        const stop_view view = stops_.view();
        const char* const limit = std::min(expect_at, end);
        p = id_value_ ? plain_run<true>(reader_, p, end, limit, view, record_, visit_, line_)
                      : plain_run<false>(reader_, p, end, limit, view, record_, visit_, line_);
        if (p >= limit) {
          continue;
        }
        ++line_;
        if (const char* next = id_value_ ? reader_.read_checked<true>(p, end, view, record_)
                                         : reader_.read_checked<false>(p, end, view, record_)) {
          visit_.record(record_);
          p = next;
          continue;
        }
      } else {
        ++line_;
      }
      const line_bounds b = bounds_of(p, end);
      auto got = reader_.read_general({p, static_cast<std::size_t>(b.stop - p)}, blocks_.readable_from(p));
      if (!got) {
        return fault_at(begin, end, p, b, std::move(got.error()), tail_cut);
      }
      visit_.record(*got);
      p = b.next;
    }
    return std::nullopt;
  }

  // The line at `p`, whose bounds are `b`, is not a record.
  std::expected<void, pass_fault> fault_at(const char* begin, const char* end, const char* p, line_bounds b,
                                           std::string what, bool tail_cut) {
    // Blocks end just after a line feed except the last, so a line that runs
    // to the end of its block without one is the text's last.
    pass_fault fault{line_, blocks_.offset() + static_cast<std::size_t>(p - begin), std::move(what),
                     !tail_cut && b.stop == end};
    if (tail_cut) {
      return std::unexpected(std::move(fault));
    }
    // The blocks after this one are not checked yet, and a break in UTF-8 there
    // makes the whole text unreadable before any line is, unless it is in an
    // unfinished last line that is left out.
    const std::size_t next_line = line_ + 1 + static_cast<std::size_t>(std::count(b.next, end, '\n'));
    return after_fault(blocks_, std::move(fault), next_line, tail_);
  }

  block_reader blocks_;
  line_reader& reader_;
  read_path path_;
  Visit& visit_;
  tail_rule tail_;
  bool id_value_;
  unsigned long_texts_;
  std::size_t line_ = 0;
  line_record record_;
  stop_map stops_;
};

/// The whole store pass: reads the source in blocks of whole lines, checks that
/// the text is UTF-8 and reads every line in order, handing each record to
/// `visit`; stops at the first line that is not a record. It holds one block
/// buffer whatever the text holds: a line longer than the buffer is read a
/// buffer at a time and kept only as far as its visitor reads it, and the text
/// after the first bad line is checked a buffer at a time and never kept. A
/// fault in UTF-8 anywhere in the text takes precedence over a bad line. One
/// thing is left out instead of failing the pass: an unfinished last line (no
/// line feed after it) that is not a record or not UTF-8, when the source says
/// an append may still be writing it; every line before it is still read and
/// checked.
template <pass_visitor Visit>
[[nodiscard]] std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size,
                                                         line_reader& reader, read_path path, Visit& visit) {
  return store_pass<Visit>(source, block_size, reader, path, visit).run();
}

/// The same pass with a plain function for the records.
template <class F>
  requires(!pass_visitor<std::remove_cvref_t<F>> && std::invocable<F&, const line_record&>)
[[nodiscard]] std::expected<void, pass_fault> read_store(byte_source& source, std::size_t block_size,
                                                         line_reader& reader, read_path path, F&& visit) {
  struct adapter : line_visitor {
    F& f;
    void record(const line_record& r) { f(r); }
  } a{{}, visit};
  return read_store(source, block_size, reader, path, a);
}

}  // namespace tolvek::store::detail
