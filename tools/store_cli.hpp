// The operator's store tool: reads a store file by the service's own reader rules
// and checks it line by line, summarises it, or copies its good lines, less those
// of posts taken down or dated before a day, to a new file or in place of the
// store (under the lock that the service's appends take, store/maintenance.hpp);
// and heals a store whose last line a crash cut off. Output holds line numbers,
// byte offsets, faults, ids, dates and counts, never a name or a crypt text.
//
//   std::vector<std::string_view> args{"check", "./Files/posts.json"};
//   int status = store_cli::run(args, std::cout, std::cerr);   // 0 clean, 1 bad, 2 failed
//
//   auto report = store_cli::scan(text, {.keep_lines = true, .check_crypt = false, .drop = {42}});
//   // report.kept: the good lines but those of post 42, LF-ended
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::store_cli {

/// Exit statuses shared by every command.
enum status : int {
  status_clean = 0,   ///< the store loads and the next append lands on a line of its own
  status_bad = 1,     ///< bad lines (or, for salvage, the store changed while it was read)
  status_failed = 2,  ///< the file could not be read or written, or the command line is wrong
  status_warned = 3,  ///< check --strict only: no bad line, but warnings
};

struct line_fault {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< byte offset of the line's first byte
  std::string fault;       ///< printable description, never the line's bytes
};

/// A good line left out because its post is being taken down.
struct dropped_line {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< byte offset of the line's first byte
  std::uint64_t id = 0;
  std::string date;        ///< made printable
};

/// A local date and time as the store writes it and prune compares it: the
/// fields of DD/MM/YYYY@HH:MM:SS in one number, YYYYMMDDHHMMSS, so that an earlier
/// time is a smaller number. No time zone: the service's local time as it stands.
using wall_time = std::uint64_t;

/// The time of a date text in the service's form (DD/MM/YYYY@HH:MM:SS, a real day
/// of the calendar), or nullopt.
[[nodiscard]] std::optional<wall_time> stored_time(std::string_view date);

/// The time of prune's DATE: YYYY-MM-DD (its midnight) or YYYY-MM-DDTHH:MM:SS.
[[nodiscard]] std::optional<wall_time> given_time(std::string_view date);

struct scan_options {
  bool keep_lines = false;      ///< fill `kept`
  bool check_crypt = false;     ///< fill `warnings`
  std::set<std::uint64_t> drop;  ///< ids whose lines stay out of `kept` and go to `dropped`
  /// Records dated before this stay out of `kept` and go to `pruned`; records
  /// whose date is not in the service's form are kept and go to `undated`.
  std::optional<wall_time> before;
};

struct scan_report {
  std::size_t lines = 0;
  std::size_t records = 0;
  std::vector<line_fault> faults;  ///< every bad line, in file order
  /// With check_crypt: good lines whose crypt text no password can decrypt. The
  /// service loads them; a view of such a post answers as to a wrong password.
  std::vector<line_fault> warnings;
  std::vector<dropped_line> dropped;  ///< in file order
  std::vector<dropped_line> pruned;   ///< with `before`: in file order
  std::vector<dropped_line> undated;  ///< with `before`: kept, in file order
  /// The text does not end with a line feed, so the service's next append would
  /// join its line to the last one.
  bool missing_final_lf = false;
  std::optional<std::string> first_date;  ///< of the first good record, made printable
  std::optional<std::string> last_date;   ///< of the last good record, made printable
  /// With keep_lines: every good line not dropped, without its line ending, each
  /// followed by LF.
  std::string kept;

  [[nodiscard]] bool clean() const { return faults.empty() && !missing_final_lf; }
};

/// One pass over a whole store text by the reader's rules, going on past bad lines.
[[nodiscard]] scan_report scan(std::string_view text, const scan_options& options = {});

/// Why no password can decrypt this crypt text (not strict Base64, or not a whole
/// non-zero number of 16-byte blocks), or nullopt when its form is sound.
[[nodiscard]] std::optional<std::string> crypt_fault(std::string_view crypt);

/// Escapes every byte outside printable ASCII as \xNN so that no text from a file
/// can reach the operator's terminal as control sequences.
[[nodiscard]] std::string printable(std::string_view text);

/// The command line without the program name. Returns the exit status; reports go
/// to `out`, errors and warnings to `err`.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace tolvek::store_cli
