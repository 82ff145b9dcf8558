// The operator's store tool: reads a store file by the service's own reader rules,
// never changes it, and checks it line by line, summarises it, or copies its good
// lines to a new file. Output holds line numbers, byte offsets, faults and counts,
// never a line's contents: names are user data.
//
//   std::vector<std::string_view> args{"check", "./Files/posts.json"};
//   int status = store_cli::run(args, std::cout, std::cerr);   // 0 clean, 1 bad, 2 failed
//
//   auto report = store_cli::scan(text, true);   // report.kept: the good lines, LF-ended
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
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
};

struct line_fault {
  std::size_t line = 0;    ///< 1-based
  std::size_t offset = 0;  ///< byte offset of the line's first byte
  std::string fault;       ///< printable description, never the line's bytes
};

struct scan_report {
  std::size_t lines = 0;
  std::size_t records = 0;
  std::vector<line_fault> faults;  ///< every bad line, in file order
  /// The text does not end with a line feed, so the service's next append would
  /// join its line to the last one.
  bool missing_final_lf = false;
  std::optional<std::string> first_date;  ///< of the first good record, made printable
  std::optional<std::string> last_date;   ///< of the last good record, made printable
  /// With keep_lines: every good line without its line ending, each followed by LF.
  std::string kept;

  [[nodiscard]] bool clean() const { return faults.empty() && !missing_final_lf; }
};

/// One pass over a whole store text by the reader's rules, going on past bad lines.
[[nodiscard]] scan_report scan(std::string_view text, bool keep_lines);

/// Escapes every byte outside printable ASCII as \xNN so that no text from a file
/// can reach the operator's terminal as control sequences.
[[nodiscard]] std::string printable(std::string_view text);

/// The command line without the program name. Returns the exit status; reports go
/// to `out`, errors and warnings to `err`.
[[nodiscard]] int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace tolvek::store_cli
