#include "store/detail/long_line.hpp"

#include "text/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace tolvek::store::detail {
namespace {

constexpr bool is_plain_in_string(unsigned char u) { return u >= 0x20 && u != '"' && u != '\\'; }

// The end of the run of plain string bytes (no quotation mark, backslash or
// control byte) from `p` on, eight bytes at a time.
const char* end_of_plain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // A byte below 0x20, or equal to one of the two: its high bit is set here
    // (other bytes may be flagged too; they are looked at one by one).
    const std::uint64_t hit = ((w - ones * 0x20) | (quote - ones) | (slash - ones)) & ~w & highs;
    if (hit != 0) {
      break;
    }
    p += 8;
  }
  while (p < end && is_plain_in_string(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

// A line too long for the block buffer, cut down as it streams past to a line
// that the JSON reader judges exactly as it would the whole: every structural
// character, escape, control byte and quotation mark stays, and of each run of
// plain bytes inside a string, of white space, of digits or of other bytes
// outside strings, only the first `run_kept` characters stay (any run longer
// than that is already too long to be a key of the record, an id or an atom).
// Of what follows a first value that is an array or an object, it keeps only
// what the reader looks at there (feed_rest). On the way it follows the
// record's own members, so that it knows which
// string holds the name, the crypt text or the date: those it cut short are
// noted with their places, and those its visitor reads are kept whole.
class line_reducer {
 public:
  static constexpr std::size_t run_kept = 32;

  explicit line_reducer(unsigned keep) : keep_(keep) {}

  // The line's next bytes, which stand at `offset` in the whole text.
  void feed(const char* p, std::size_t n, std::uint64_t offset) {
    const char* const begin = p;
    const char* const end = p + n;
    size_ += n;
    if (rest_) {
      feed_rest(p, end);
      return;
    }
    while (p < end) {
      if (rest_) [[unlikely]] {
        feed_rest(p, end);
        return;
      }
      const auto u = static_cast<unsigned char>(*p);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
          put_in_string(p, 1);
          run_ = 0;
          dropping_ = false;
          ++p;
        } else if (u == '"') {
          reduced_.push_back('"');
          end_string();
          ++p;
        } else if (u == '\\') {
          escape_ = true;
          escaped_ = true;
          put_in_string(p, 1);
          ++p;
        } else if (u < 0x20) {
          put_in_string(p, 1);
          run_ = 0;
          dropping_ = false;
          ++p;
        } else if (dropping_ || (run_ >= run_kept && (u & 0xC0) != 0x80)) {
          // The run is long: the rest of it is noted, not kept in the line.
          const char* stop = end_of_plain(p, end);
          note_in_string(p, static_cast<std::size_t>(stop - p));
          dropping_ = true;
          shortened_ = true;
          p = stop;
        } else {
          if ((u & 0xC0) != 0x80) {
            ++run_;
          }
          put_in_string(p, 1);
          ++p;
        }
        continue;
      }
      if (escape_) [[unlikely]] {
        // The JSON reader's scan takes a backslash to escape the next byte
        // outside strings too: a quotation mark there opens no string, and a
        // backslash escapes nothing. Both stay, and so does any other such byte.
        escape_ = false;
        dropping_ = false;
        if (u == '"' || u == '\\') {
          reduced_.push_back(static_cast<char>(u));
          ++p;
          continue;
        }
        if (run_class_ == 3 && run_ >= run_kept) {
          --run_;
        }
      }
      switch (u) {
        case '\\':
          // Kept whatever the run, with the byte after it.
          escape_ = true;
          dropping_ = false;
          if (run_class_ != 3) {
            run_class_ = 3;
            run_ = 0;
          }
          reduced_.push_back('\\');
          break;
        case '"':
          start_string(offset + static_cast<std::uint64_t>(p - begin) + 1);
          reduced_.push_back('"');
          break;
        case '{':
        case '[':
          if (++depth_ == 1) {
            top_ = static_cast<char>(u);
            expect_key_ = u == '{';
            element_ = 0;
            key_field_ = -1;
          }
          reduced_.push_back(static_cast<char>(u));
          run_class_ = 0;
          break;
        case '}':
        case ']':
          reduced_.push_back(static_cast<char>(u));
          run_class_ = 0;
          // Only the bracket that matches the first one ends the first value:
          // after a mismatched one the reader fails the line where it stands,
          // unless its scan finds a fault further on, so all of it is cut down
          // as before.
          if (depth_ > 0 && --depth_ == 0 && (top_ == '{') == (u == '}')) {
            rest_ = true;
          }
          break;
        case ':':
          if (depth_ == 1 && top_ == '{') {
            expect_key_ = false;
          }
          reduced_.push_back(':');
          run_class_ = 0;
          break;
        case ',':
          if (depth_ == 1) {
            if (top_ == '{') {
              expect_key_ = true;
              key_field_ = -1;
            } else {
              ++element_;
            }
          }
          reduced_.push_back(',');
          run_class_ = 0;
          break;
        default: {
          bool keep = !dropping_;
          if ((u & 0xC0) != 0x80) {
            const int cls = u == ' ' || u == '\t' || u == '\r' ? 1 : u >= '0' && u <= '9' ? 2 : 3;
            if (cls != run_class_) {
              run_class_ = cls;
              run_ = 0;
            }
            keep = run_ < run_kept;
            run_ += keep ? 1 : 0;
            dropping_ = !keep;
          }
          if (keep) {
            reduced_.push_back(static_cast<char>(u));
          }
          break;
        }
      }
      ++p;
    }
  }

  // The bytes fed so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // The line as cut down, followed by the JSON reader's padding.
  [[nodiscard]] std::string_view finish() {
    if (rest_ && rest_token_) {
      // Something follows the value: a token, a string with a control byte
      // if one of the rest's has one, then the rest's last structural
      // character where it is a closing one, or a string left open.
      reduced_.append(" x");
      if (rest_control_) {
        reduced_.append(" \"\x01\"");
      }
      if (in_string_) {
        reduced_.append(" \"");
      } else if (rest_last_ != 0) {
        reduced_.push_back(' ');
        reduced_.push_back(rest_last_);
      }
    }
    line_size_ = reduced_.size();
    reduced_.append(padded_text::padding, ' ');
    return {reduced_.data(), line_size_};
  }
  [[nodiscard]] std::size_t readable() const { return reduced_.size(); }

  // Puts the texts that were cut short into the record read from the cut-down
  // line: whole where they were kept, else empty with their places. False when
  // a kept text does not decode (which a record's text always does).
  bool complete(line_record& r) {
    std::string_view* fields[] = {&r.post.name, &r.post.crypt, &r.post.date};
    bool any_left = false;
    for (std::size_t f = 0; f < 3; ++f) {
      if (!left_.place[f]) {
        continue;
      }
      if ((keep_ & (1U << f)) == 0) {
        *fields[f] = {};
        any_left = true;
        continue;
      }
      if (left_.place[f]->escaped) {
        std::string decoded;
        if (!decode_json_string(kept_[f], decoded)) {
          return false;
        }
        kept_[f] = std::move(decoded);
      }
      *fields[f] = kept_[f];
      left_.place[f].reset();
    }
    r.left_out = any_left ? &left_ : nullptr;
    return true;
  }

 private:
  void start_string(std::uint64_t at) {
    in_string_ = true;
    shortened_ = false;
    escaped_ = false;
    dropping_ = false;
    run_ = 0;
    start_ = at;
    string_size_ = 0;
    field_ = -1;
    capture_ = nullptr;
    if (depth_ == 1) {
      if (top_ == '{') {
        if (expect_key_) {
          field_ = key;
          key_raw_.clear();
          key_long_ = false;
        } else {
          field_ = key_field_;
        }
      } else if (element_ < 3) {
        field_ = static_cast<int>(element_);
      }
    }
    if (field_ >= 0 && field_ < 3 && (keep_ & (1U << field_)) != 0) {
      capture_ = &kept_[static_cast<std::size_t>(field_)];
      capture_->clear();
    }
  }

  void end_string() {
    in_string_ = false;
    run_ = 0;
    run_class_ = 0;
    dropping_ = false;
    if (field_ == key) {
      key_field_ = -1;
      if (!key_long_ && !shortened_) {
        std::string decoded;
        if (escaped_ && decode_json_string(key_raw_, decoded)) {
          key_raw_ = std::move(decoded);
        }
        static constexpr std::string_view names[] = {"name", "crypt", "date"};
        for (int f = 0; f < 3; ++f) {
          if (key_raw_ == names[f]) {
            key_field_ = f;
          }
        }
      }
    } else if (field_ >= 0 && shortened_) {
      left_.place[static_cast<std::size_t>(field_)] = text_place{start_, string_size_, escaped_};
    }
    capture_ = nullptr;
  }

  // The rest of the line after its first value, once that value was an
  // array or an object: the JSON reader reads nothing of it but what its scan
  // finds (a control byte in a string, a string left open), whether a token
  // follows the value, and the last structural character of the line (an
  // object or an array must end the line). Only that is noted, never kept.
  void feed_rest(const char* p, const char* end) {
    while (p < end) {
      const auto u = static_cast<unsigned char>(*p);
      if (in_string_) {
        if (u < 0x20) {
          // A control byte in a string is a fault to the reader's scan, after
          // a backslash too.
          rest_control_ = true;
          escape_ = false;
        } else if (escape_) {
          escape_ = false;
        } else if (u == '"') {
          in_string_ = false;
        } else if (u == '\\') {
          escape_ = true;
        } else {
          p = end_of_plain(p, end);
          continue;
        }
        ++p;
        continue;
      }
      if (escape_) {
        // Escaped by a backslash outside strings: a quotation mark opens no
        // string, a backslash escapes nothing.
        escape_ = false;
        if (u == '"' || u == '\\') {
          rest_token_ = true;
          rest_last_ = 0;
          ++p;
          continue;
        }
      }
      switch (u) {
        case ' ':
        case '\t':
        case '\r': break;
        case '"':
          in_string_ = true;
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '\\':
          escape_ = true;
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '{':
        case '[':
        case ':':
        case ',':
          rest_token_ = true;
          rest_last_ = 0;
          break;
        case '}':
        case ']':
          rest_token_ = true;
          rest_last_ = static_cast<char>(u);
          break;
        default:
          rest_token_ = true;
          rest_last_ = 0;
          break;
      }
      ++p;
    }
  }

  void note_in_string(const char* p, std::size_t n) {
    string_size_ += n;
    if (capture_ != nullptr) {
      capture_->append(p, n);
    }
    if (field_ == key) {
      if (key_raw_.size() + n > key_kept) {
        key_long_ = true;
      } else {
        key_raw_.append(p, n);
      }
    }
  }
  void put_in_string(const char* p, std::size_t n) {
    reduced_.append(p, n);
    note_in_string(p, n);
  }

  static constexpr int key = 3;
  // Keys longer than this are none of the record's.
  static constexpr std::size_t key_kept = 64;

  unsigned keep_;
  std::string reduced_;
  std::size_t line_size_ = 0;
  std::uint64_t size_ = 0;
  // Where the scan is.
  bool in_string_ = false;
  bool escape_ = false;
  bool dropping_ = false;
  std::size_t run_ = 0;
  int run_class_ = 0;  // outside strings: 1 white space, 2 digits, 3 other bytes
  // The string being read.
  bool shortened_ = false;
  bool escaped_ = false;
  int field_ = -1;  // 0 to 2 a text of the record, key a member's key, -1 any other
  std::uint64_t start_ = 0;
  std::size_t string_size_ = 0;
  std::string* capture_ = nullptr;
  // The record's own members.
  std::size_t depth_ = 0;
  char top_ = 0;
  bool expect_key_ = false;
  std::size_t element_ = 0;
  int key_field_ = -1;
  std::string key_raw_;
  bool key_long_ = false;
  left_out_texts left_;
  std::array<std::string, 3> kept_;
  // After the line's first value.
  bool rest_ = false;
  bool rest_token_ = false;
  bool rest_control_ = false;
  char rest_last_ = 0;
};

}  // namespace

std::optional<std::expected<void, pass_fault>> read_long_line(block_reader& blocks, std::string_view first,
                                                              std::size_t& line, line_reader& reader,
                                                              record_sink sink, unsigned keep, tail_rule& tail) {
  ++line;
  const std::size_t line_offset = blocks.offset();
  line_reducer reducer(keep);
  std::string_view piece = first;
  bool terminated = false;
  for (;;) {
    const char* const p = piece.data();
    const std::size_t n = piece.size();
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', n));
    const bool last = lf != nullptr || blocks.at_end();
    std::size_t use = n;
    std::size_t content = n;
    if (lf != nullptr) {
      use = static_cast<std::size_t>(lf - p);
      content = use > 0 && p[use - 1] == '\r' ? use - 1 : use;
      blocks.keep_from(use + 1);
      terminated = true;
    } else if (!last) {
      // A carriage return that may stand before a line feed, and the start of a
      // UTF-8 sequence, wait for the next piece.
      use = n > 0 && p[n - 1] == '\r' ? n - 1 : n;
      use = whole_sequences(p, use);
      content = use;
      blocks.keep_from(use);
    }
    if (!text::is_valid_utf8(p, use)) {
      // The first break in UTF-8 is in this line, whether or not it also holds
      // a fault of JSON: is it the unfinished last line?
      auto fault = utf8_fault_in_line(blocks, line, line_offset, terminated);
      if (!fault) {
        return std::unexpected(std::move(fault.error()));
      }
      if (fault->unterminated && tail.left_out()) {
        return std::expected<void, pass_fault>{};
      }
      return std::unexpected(std::move(*fault));
    }
    reducer.feed(p, content, blocks.offset());
    if (last) {
      break;
    }
    auto got = blocks.next(false);
    if (!got) {
      return std::unexpected(pass_fault{0, blocks.offset(), std::move(got.error())});
    }
    piece = *got;
  }
  const std::string_view cut = reducer.finish();
  auto got = reader.read_general(cut, reducer.readable(), reducer.size());
  if (got && reducer.complete(*got)) {
    sink.record(sink.to, *got);
    return std::nullopt;
  }
  pass_fault fault{line, line_offset, got ? std::string("not valid JSON (") + simdjson::error_message(simdjson::STRING_ERROR) + ")"
                                       : std::move(got.error()),
                   !terminated};
  if (!terminated) {
    if (tail.left_out()) {
      return std::expected<void, pass_fault>{};
    }
    return std::unexpected(std::move(fault));
  }
  return after_fault(blocks, std::move(fault), line + 1, tail);
}

}  // namespace tolvek::store::detail
