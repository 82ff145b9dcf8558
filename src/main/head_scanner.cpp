/*
 * Walks a request head byte by byte through a state machine that checks line endings and the form
 * of field names and counts field lines. State, position and count stay in the object, so a call
 * with more bytes resumes at the first unscanned one. Before another head is scanned, reset() must
 * clear them.
 */
#include "main/head_scanner.hpp"

namespace tolvek::main {

void head_scanner::reset() noexcept {
  state_ = state::leading;
  pos_ = 0;
  start_ = 0;
  fields_ = 0;
}

head_scan head_scanner::scan(std::string_view buffered) noexcept {
  // Bytes past max_bytes are not looked at, however many are buffered.
  const std::size_t stop = buffered.size() < limits_.max_bytes ? buffered.size() : limits_.max_bytes;
  for (; pos_ < stop; ++pos_) {
    const char c = buffered[pos_];
    switch (state_) {
      case state::leading:
        // Empty lines before the request line are skipped (a client may send a
        // CRLF after a body).
        if (c == '\r') {
          state_ = state::leading_cr;
        } else if (c == '\n') {
          return {head_verdict::bad};
        } else {
          start_ = pos_;
          state_ = state::request_line;
        }
        break;
      case state::leading_cr:
        if (c != '\n') return {head_verdict::bad};
        state_ = state::leading;
        break;
      case state::request_line:
        if (c == '\n') return {head_verdict::bad};
        if (c == '\r') state_ = state::cr;
        break;
      case state::cr:
        if (c != '\n') return {head_verdict::bad};
        state_ = state::line_start;
        break;
      case state::line_start:
        if (c == '\r') {
          state_ = state::end_cr;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
          // A line opening with white space continues the previous one (obs-fold).
          return {head_verdict::bad};
        } else {
          // Counted at a line's first byte: with max_fields 2, the third field line is refused
          // before its name is read.
          if (++fields_ > limits_.max_fields) return {head_verdict::too_large};
          state_ = state::name;
        }
        break;
      case state::name:
        if (c == ':') {
          state_ = state::value;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          return {head_verdict::bad};
        }
        break;
      case state::value:
        if (c == '\n') return {head_verdict::bad};
        if (c == '\r') state_ = state::cr;
        break;
      case state::end_cr:
        if (c != '\n') return {head_verdict::bad};
        state_ = state::done;
        // Returning skips the loop's increment, so the LF is stepped over here to leave the end
        // one past it.
        ++pos_;
        return {head_verdict::complete, start_, pos_};
      case state::done:
        return {head_verdict::complete, start_, pos_};
    }
  }
  if (state_ == state::done) return {head_verdict::complete, start_, pos_};
  // Tested after `done`, because a head of exactly max_bytes also leaves pos_ at the limit yet is
  // complete.
  if (pos_ >= limits_.max_bytes) return {head_verdict::too_large};
  return {head_verdict::incomplete};
}

}  // namespace tolvek::main
