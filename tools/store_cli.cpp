/*
 * Checks, measures and repairs a store file from the command line, writing to two streams and
 * returning an exit status. run picks the command, parses its options and hands over to run_check,
 * run_stats or run_heal, or, for salvage, drop and prune, to write_new_store or rewrite_in_place.
 * Each of them gets its findings from one pass of scan, whose scan_report feeds the printing
 * helpers and holds the bytes to write. Copies to a new file are made from a plain read without
 * the lock, so they compare the store again at the end; in-place rewrites and heal first get the
 * store through hold_settled and scan what they then hold.
 */
#include "store_cli.hpp"

#include "cipher/base64.hpp"
#include "cipher/cipher.hpp"
#include "store/detail/append_under_way.hpp"
#include "store/maintenance.hpp"
#include "store/store.hpp"
#include "sys/calls.hpp"
#include "sys/file_descriptor.hpp"
#include "sys/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <thread>

namespace tolvek::store_cli {
namespace {

// The help texts are plain data: run ties each to its command, and usage_error prints the same
// text to the error stream after a message. The options and operand counts they describe are set
// separately in run, so a change there needs one here too.
constexpr std::string_view general_help =
    "Usage: tolvek-store COMMAND [ARGS]\n"
    "Reads a tolvek store file by the service's own rules. check and stats never change\n"
    "it; salvage, drop and prune write a new file, or with --in-place replace the store\n"
    "while the service runs; heal cuts off an unfinished last line.\n"
    "\n"
    "Commands:\n"
    "  check [--strict] [PATH]          list every bad line (number, byte offset, fault)\n"
    "                                   and every warning, then a summary\n"
    "  stats [PATH]                     number of posts, file size, first and last date\n"
    "  salvage PATH OUT                 copy the good lines of PATH to the new file OUT\n"
    "  salvage --in-place [PATH]        the same, into PATH itself\n"
    "  drop ID... (--to OUT | --in-place) [--from PATH]\n"
    "                                   PATH without the posts ID...\n"
    "  prune --before DATE (--to OUT | --in-place) [--from PATH]\n"
    "                                   PATH without the posts dated before DATE\n"
    "  heal [--no-wait] [PATH]          move an unfinished last line out of PATH\n"
    "\n"
    "PATH defaults to ./Files/posts.json. Output never holds a name or a post's text.\n"
    "Exit status: 0 clean, 1 bad lines, 2 the file could not be read or the command line is wrong.\n"
    "Run 'tolvek-store COMMAND --help' for the details of one command.\n";

constexpr std::string_view check_help =
    "Usage: tolvek-store check [--strict] [PATH]\n"
    "Reads PATH (default ./Files/posts.json) as the service does and prints one line for\n"
    "every line it would refuse: its number, the byte offset where it starts and the fault.\n"
    "A file whose last byte is not a line feed is reported too: the service writes its\n"
    "next post on a line of its own, and salvage adds the line feed. A summary follows.\n"
    "Lines the service loads but whose crypt text no password can decrypt (not strict\n"
    "Base64, or not a whole non-zero number of 16-byte blocks) get a warning: viewing\n"
    "such a post answers \"Error decrypting\". Warnings alone leave the status at 0.\n"
    "  --strict   exit with status 3 when there are warnings but no bad line\n"
    "Exit status: 0 clean (warnings allowed), 1 bad, 2 PATH cannot be read (a missing\n"
    "file included), 3 warnings with --strict.\n";

constexpr std::string_view stats_help =
    "Usage: tolvek-store stats [PATH]\n"
    "Prints the number of posts in PATH (default ./Files/posts.json), the file size in\n"
    "bytes, the date of the first and of the last post in file order, and the number\n"
    "of bad lines, which are not counted as posts.\n"
    "Exit status: 0 clean, 1 bad, 2 PATH cannot be read.\n";

constexpr std::string_view salvage_help =
    "Usage: tolvek-store salvage PATH OUT\n"
    "       tolvek-store salvage --in-place [PATH]\n"
    "Writes the good lines of PATH, in their order and byte for byte, each ended by a line\n"
    "feed, to the new file OUT, and lists the lines it left out. OUT must not exist; it\n"
    "gets the permissions and, where allowed, the owner of PATH. PATH itself is never\n"
    "changed; posts that arrive while salvage runs are not in OUT, and the tool warns\n"
    "when PATH changed meanwhile.\n"
    "With --in-place (PATH defaults to ./Files/posts.json) the good lines replace PATH\n"
    "while the service runs: the tool holds the lock that every append of the service\n"
    "takes, reads the store, renames the new file over it and only then lets the\n"
    "appends go on, into the new file. No post saved meanwhile is lost. A clean store\n"
    "is left as it is.\n"
    "Exit status: 0 OUT written (or PATH replaced, or nothing to change), 1 OUT written\n"
    "but PATH changed meanwhile, 2 nothing written (PATH unreadable, OUT exists, or a\n"
    "write failed).\n";

constexpr std::string_view drop_help =
    "Usage: tolvek-store drop ID... (--to OUT | --in-place) [--from PATH]\n"
    "Takes posts down: writes PATH (default ./Files/posts.json) without any line whose\n"
    "post id is one of the IDs, and lists every line it dropped by number, id and date.\n"
    "Otherwise it works as salvage: bad lines are left out as well; with --to the new\n"
    "file OUT must not exist and gets the permissions and, where allowed, the owner of\n"
    "PATH, which is never changed (move OUT over PATH to finish); with --in-place the\n"
    "result replaces PATH while the service runs, losing no post saved meanwhile.\n"
    "Every ID must be in PATH, or nothing is written.\n"
    "Exit status: 0 written, 1 OUT written but PATH changed meanwhile,\n"
    "2 nothing written (an ID not in PATH, PATH unreadable, OUT exists, or a write failed).\n";

constexpr std::string_view prune_help =
    "Usage: tolvek-store prune --before DATE (--to OUT | --in-place) [--from PATH]\n"
    "Leaves out every post dated before DATE and lists each line it pruned by number,\n"
    "id and date; otherwise it writes as drop does (bad lines left out too). DATE is\n"
    "YYYY-MM-DD (midnight) or YYYY-MM-DDTHH:MM:SS, a local time of the zone the service\n"
    "runs in (its TZ): the store's dates are the service's local times, and DATE is\n"
    "compared with them as they stand. A line whose date is not in the service's form\n"
    "(DD/MM/YYYY@HH:MM:SS) is kept and counted. A missing store has nothing to prune.\n"
    "Exit status: 0 written (or nothing to change), 1 OUT written but PATH changed\n"
    "meanwhile, 2 nothing written (PATH unreadable, OUT exists, or a write failed).\n";

// The 2 s named here and in a message of run_heal is only text; the waiting itself goes by
// store::detail::append_settle_ns and by what the held store reports. If that time changes, both
// texts must be changed by hand.
constexpr std::string_view heal_help =
    "Usage: tolvek-store heal [--no-wait] [PATH]\n"
    "Makes PATH (default ./Files/posts.json) end at its last whole line after a crash or\n"
    "a failed write: an unfinished last line that is not a whole record is moved out of\n"
    "the store into a new file beside it (PATH.cut-YYYYMMDDTHHMMSSZ), named in one line\n"
    "of the report. A whole record lacking only its line feed is kept as it is. Any\n"
    "other bad line is left where it is and reported. A last line that changed less\n"
    "than 2 s ago may be an append under way: heal waits until it is still (a few\n"
    "seconds at most), or with --no-wait leaves it alone. It holds the lock that every\n"
    "append of the service takes, so it may run while the service does. Nothing but\n"
    "the unfinished last line is ever moved, and its bytes are kept.\n"
    "Exit status: 0 the store ends at a whole line (healed, or nothing to do; a missing\n"
    "store included) or at a line left alone, 1 other bad lines remain, 2 failure.\n";

// A store as read, with the stat taken before the first byte was read. When the file grows
// meanwhile, bytes.size() can be larger than info.st_size, so the two must not be used for each
// other.
struct store_file {
  std::string bytes;
  struct stat info {};
};

// File names go through printable as well, so a line feed or control byte in a name cannot split
// or garble a line of the report.
std::string quoted(const std::filesystem::path& path) { return printable(path.native()); }

std::string lines_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " line" : " lines"); }

/// Reads the whole file with plain calls, as the service does on every request,
/// up to its end whatever its kind: a pipe such as `<(zcat store.gz)` is read
/// too, and a store that grows meanwhile is read past the size fstat gave.
/// (sys::read_file holds to regular files and to that size, and gives no stat.)
std::expected<store_file, std::string> load_whole_store(const std::filesystem::path& path) {
  auto fd = sys::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(sys::os_message(fd.error()));
  store_file file;
  // Asked of the descriptor and not of the path, so info describes the very file that is read,
  // even if another is renamed over the path a moment later. write_new_store relies on this when
  // it compares the store again at the end.
  if (::fstat(fd->get(), &file.info) != 0) return std::unexpected(sys::os_message(errno));
  // A directory can be opened read-only without an error, so it is turned away here by its type,
  // before any read.
  if (S_ISDIR(file.info.st_mode)) return std::unexpected(sys::os_message(EISDIR));
  char buffer[1 << 16];
  // A read may return less than the buffer holds, so a short count does not end the loop; only a
  // count of 0, the end of the file, does.
  for (;;) {
    const auto got = sys::read_some(fd->get(), buffer, sizeof buffer);
    if (!got) return std::unexpected(sys::os_message(got.error()));
    if (*got == 0) break;
    file.bytes.append(buffer, *got);
  }
  return file;
}

/// The bytes of the line that starts at `offset`, without its line ending.
std::string_view line_at(std::string_view text, std::size_t offset) {
  const std::size_t lf = text.find('\n', offset);
  if (lf == std::string_view::npos) return text.substr(offset);
  std::size_t end = lf;
  // In "a\r\nb" with offset 0 the line feed is at 2 and the '\r' at 1, so the line is "a". The
  // test of end against offset keeps an empty line from looking at the byte before its own start,
  // which belongs to the line before or lies outside the text.
  if (end > offset && text[end - 1] == '\r') --end;
  return text.substr(offset, end - offset);
}

// Faults are stored in file order and report.lines is the number of the last line seen, so
// comparing the last fault is enough. An empty list has to be ruled out first, as back() needs an
// element.
bool last_line_bad(const scan_report& report) {
  return !report.faults.empty() && report.faults.back().line == report.lines;
}

/// Every bad line and every warning in file order, and the missing final line
/// feed: a bad last line without it is what a write cut off by a failure leaves, a
/// good one lacks only the line feed that salvage adds.
void print_findings(std::ostream& out, const scan_report& report, std::size_t size) {
  auto warning = report.warnings.begin();
  auto warnings_before = [&](std::size_t line) {
    for (; warning != report.warnings.end() && warning->line < line; ++warning) {
      out << "line " << warning->line << ", byte " << warning->offset << ": warning: " << warning->fault << '\n';
    }
  };
  for (const auto& fault : report.faults) {
    warnings_before(fault.line);
    out << "line " << fault.line << ", byte " << fault.offset << ": " << fault.fault;
    if (report.missing_final_lf && fault.line == report.lines) {
      out << " (the file ends inside this line without a line feed, as a cut-off write leaves it)";
    }
    out << '\n';
  }
  // Prints the warnings after the last fault, or all of them when there is no fault; one past the
  // last line number lets a warning on the last line through too.
  warnings_before(report.lines + 1);
  // A bad last line has had its missing line feed mentioned in the loop above, so only a good one
  // gets a line here.
  if (!report.missing_final_lf || last_line_bad(report)) return;
  out << "line " << report.lines << ": no line feed at the end of the file (byte " << size
      << "); tolvek-store salvage adds it\n";
}

/// The options one command takes besides --help.
struct command_options {
  bool strict = false;     ///< --strict
  bool from_to = false;    ///< --from PATH and --to OUT
  bool in_place = false;   ///< --in-place
  bool before = false;     ///< --before DATE
  bool no_wait = false;    ///< --no-wait
};

// The words of a command line after sorting. The views point into the caller's arguments, which
// must outlive this, and an empty optional means that the option was not given, which run tells
// apart from an empty value.
struct command_line {
  std::vector<std::string_view> operands;
  bool help = false;
  bool strict = false;
  bool in_place = false;
  bool no_wait = false;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  std::optional<std::string_view> before;
};

// Goes through the words once, left to right. An option the command does not allow matches none of
// the tests for known options and so ends up as an unknown one: check --in-place is refused,
// although salvage knows the word. How many operands are right is left to run.
std::expected<command_line, std::string> parse(std::span<const std::string_view> args, command_options allowed) {
  command_line parsed;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // After the first "--" every word is an operand, so a store whose name begins with '-' can
    // still be given. A second "--" is then an operand itself.
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && (arg == "--help" || arg == "-h")) {
      parsed.help = true;
      continue;
    }
    if (!options_done && allowed.strict && arg == "--strict") {
      parsed.strict = true;
      continue;
    }
    if (!options_done && allowed.in_place && arg == "--in-place") {
      parsed.in_place = true;
      continue;
    }
    if (!options_done && allowed.no_wait && arg == "--no-wait") {
      parsed.no_wait = true;
      continue;
    }
    const bool valued = (allowed.from_to && (arg == "--from" || arg == "--to")) || (allowed.before && arg == "--before");
    if (!options_done && valued) {
      // The choice falls through to before, which holds only because valued has limited arg to the
      // three names.
      auto& value = arg == "--from" ? parsed.from : arg == "--to" ? parsed.to : parsed.before;
      if (value) return std::unexpected(std::string(arg) + " given twice");
      if (i + 1 == args.size()) return std::unexpected(std::string(arg) + (arg == "--before" ? " needs a date" : " needs a file name"));
      // Takes the next word as it stands and steps over it, even if it begins with '-'. The test
      // above has made sure that there is one.
      value = args[++i];
      continue;
    }
    // A lone "-" is too short to count as an option and is passed on as an operand.
    if (!options_done && arg.size() > 1 && arg.front() == '-') {
      return std::unexpected("unknown option " + printable(arg));
    }
    parsed.operands.push_back(arg);
  }
  return parsed;
}

/// A post id as the links carry it: decimal digits, 0 to 18446744073709551615.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::uint64_t id = 0;
  const auto* end = text.data() + text.size();
  // Emptiness is tested first because front() needs a character. Asking for a digit in front also
  // rules out signs and blanks, whatever follows them.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // Both tests are needed: "12x" parses as 12 but stops before the end, and 18446744073709551616
  // is all digits but sets ec, being one too large for 64 bits. Leading zeros pass, so 007 is the
  // id 7.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return id;
}

// Returns the status so that a caller can report and leave in one statement; cannot_read works the
// same way.
int usage_error(std::ostream& err, std::string_view message, std::string_view help) {
  err << "tolvek-store: " << message << '\n' << help;
  return status_failed;
}

int cannot_read(std::ostream& err, const std::filesystem::path& path, std::string_view why) {
  err << "tolvek-store: cannot read " << quoted(path) << ": " << why << '\n';
  return status_failed;
}

std::string warnings_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " warning" : " warnings");
}

// Prints the findings first and then a single summary line, built up in pieces: the counts come
// first, and the branches below add the verdict and choose the status.
int run_check(const std::filesystem::path& path, bool strict, std::ostream& out, std::ostream& err) {
  auto file = load_whole_store(path);
  if (!file) return cannot_read(err, path, file.error());
  scan_options options;
  // Only check asks for the crypt texts to be decoded; the other commands spare themselves that
  // work and so have no warnings.
  options.check_crypt = true;
  const auto report = scan(file->bytes, options);
  print_findings(out, report, file->bytes.size());

  out << quoted(path) << ": " << lines_text(report.lines) << ", " << report.records << " good, " << report.faults.size()
      << " bad";
  if (!report.warnings.empty()) out << ", " << warnings_text(report.warnings.size());
  // The warnings are looked at inside this branch, so they matter to the status only when nothing
  // worse was found: with bad lines and --strict together the result is still status_bad.
  if (report.clean()) {
    if (report.warnings.empty()) {
      out << ": clean\n";
      return status_clean;
    }
    out << ": loads, but no password can decrypt the posts warned about\n";
    return strict ? status_warned : status_clean;
  }
  if (!report.faults.empty()) {
    out << ": the service cannot load this store until the bad lines are gone (see tolvek-store salvage)\n";
  } else {
    out << ": loads, but the last line lacks its line feed (tolvek-store salvage adds it)\n";
  }
  return status_bad;
}

// The figures go to out even when the store has bad lines, and the advice goes to err, so whoever
// reads the output gets the same five lines each time. The size is that of the bytes read, not the
// one from fstat.
int run_stats(const std::filesystem::path& path, std::ostream& out, std::ostream& err) {
  auto file = load_whole_store(path);
  if (!file) return cannot_read(err, path, file.error());
  const auto report = scan(file->bytes);

  out << "posts: " << report.records << '\n'
      << "size: " << file->bytes.size() << " bytes\n"
      << "first date: " << report.first_date.value_or("none") << '\n'
      << "last date: " << report.last_date.value_or("none") << '\n'
      << "bad lines: " << report.faults.size() << '\n';
  if (!report.faults.empty()) {
    err << "tolvek-store: " << quoted(path) << " has bad lines; the service cannot load it (see tolvek-store check)\n";
  } else if (report.missing_final_lf) {
    err << "tolvek-store: " << quoted(path)
        << " does not end with a line feed (tolvek-store salvage adds it)\n";
  }
  return report.clean() ? status_clean : status_bad;
}

/// What salvage, drop and prune leave out besides the bad lines.
struct rewrite {
  std::string_view command;          ///< salvage, drop or prune
  std::set<std::uint64_t> drop;      ///< drop: the ids
  std::optional<wall_time> before;   ///< prune: the time
  std::string_view before_text;      ///< prune: as given
};

// The one place where a rewrite becomes scan options. For salvage both drop and before are empty,
// so every good line is kept; the faults are left out in all three commands because scan adds
// nothing to kept for them.
scan_report scan_for(std::string_view bytes, const rewrite& what) {
  scan_options options;
  options.keep_lines = true;
  options.drop = what.drop;
  options.before = what.before;
  return scan(bytes, options);
}

/// drop: whether every id is in the store; if not, says which are not.
bool every_id_found(const scan_report& report, const rewrite& what, const std::filesystem::path& path,
                    std::ostream& err) {
  // Starts from the wanted ids and strikes out those that scan dropped; what remains was not
  // found. An id on a bad line counts as missing, since such a line never yields a record. For
  // salvage and prune the set is empty and the answer is true at once.
  std::set<std::uint64_t> missing = what.drop;
  for (const auto& line : report.dropped) missing.erase(line.id);
  if (missing.empty()) return true;
  for (const auto id : missing) err << "tolvek-store: no post with id " << id << " in " << quoted(path) << '\n';
  err << "tolvek-store: nothing written; give only ids that are in the store\n";
  return false;
}

/// One line for each line left out, dropped, pruned or kept with a date in
/// another form, then the line feed added.
void print_rewrite(std::ostream& out, const scan_report& report) {
  for (const auto& fault : report.faults) {
    out << "left out line " << fault.line << ", byte " << fault.offset << ": " << fault.fault << '\n';
  }
  for (const auto& line : report.dropped) {
    out << "dropped line " << line.line << ", byte " << line.offset << ": id " << line.id << ", date " << line.date
        << '\n';
  }
  for (const auto& line : report.pruned) {
    out << "pruned line " << line.line << ", byte " << line.offset << ": id " << line.id << ", date " << line.date
        << '\n';
  }
  for (const auto& line : report.undated) {
    out << "kept line " << line.line << ", byte " << line.offset << ": id " << line.id << ", date " << line.date
        << " is not in the service's form DD/MM/YYYY@HH:MM:SS\n";
  }
  if (report.missing_final_lf && !last_line_bad(report)) {
    out << "added the missing line feed after line " << report.lines << '\n';
  }
}

/// ": K of N lines, D dropped, L left out, B bytes" after "wrote OUT" or "rewrote PATH".
void print_summary(std::ostream& out, const scan_report& report, const rewrite& what) {
  // records counts every good line, the dropped and pruned ones included, so they are taken off
  // here. With 11 lines, 1 of them bad, and 2 dropped, this gives 10 - 2 = 8: "8 of 11 lines, 2
  // dropped, 1 left out". The subtraction cannot go below zero, because scan puts a record into at
  // most one of the two lists.
  out << ": " << report.records - report.dropped.size() - report.pruned.size() << " of " << lines_text(report.lines)
      << ", ";
  if (what.command == "drop") out << report.dropped.size() << " dropped, ";
  if (what.command == "prune") {
    out << report.pruned.size() << " dated before " << printable(what.before_text) << " pruned, ";
    if (!report.undated.empty()) out << report.undated.size() << " with a date in another form kept, ";
  }
  out << report.faults.size() << " left out, " << report.kept.size() << " bytes\n";
}

void warn_owner(std::ostream& err, const std::filesystem::path& path, const struct stat& like) {
  err << "tolvek-store: warning: cannot give " << quoted(path) << " the owner of the store (uid " << like.st_uid
      << ", gid " << like.st_gid << "); the service may be unable to append to it\n";
}

/// salvage, drop and prune to the new file OUT, which gets the mode and owner of
/// PATH and is synced to the disk before the report. Every id in `drop` must be
/// in PATH, or nothing is written.
int write_new_store(const rewrite& what, const std::filesystem::path& path, const std::filesystem::path& out_path,
                    std::ostream& out, std::ostream& err) {
  const std::string_view command = what.command;
  auto file = load_whole_store(path);
  // load_whole_store hands its error back as text, so a missing store is recognised by comparing
  // with the text the same function makes for ENOENT.
  if (!file) {
    // A store not made yet has nothing to prune; the others need one.
    if (command == "prune" && file.error() == sys::os_message(ENOENT)) {
      out << quoted(path) << ": no store; nothing to prune, nothing written\n";
      return status_clean;
    }
    return cannot_read(err, path, file.error());
  }

  // stat follows symbolic links, so another name for the store or a link to it is found here as
  // well. O_EXCL below would refuse these names too, but with a message that does not say that OUT
  // is the store. A failing stat is normal, as OUT should not exist yet.
  struct stat existing {};
  if (::stat(out_path.c_str(), &existing) == 0 && sys::same_file(existing, file->info)) {
    err << "tolvek-store: " << quoted(out_path) << " is the store itself; " << command
        << " never writes over it (see --in-place)\n";
    return status_failed;
  }

  const auto report = scan_for(file->bytes, what);
  // Checked before OUT is created, so a mistyped id leaves no file behind.
  if (!every_id_found(report, what, path, err)) return status_failed;

  // O_EXCL refuses any existing name, a symbolic link included, so nothing is
  // ever written through OUT into a file that already holds data.
  auto fd = sys::open_file(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) {
    if (fd.error() == EEXIST) {
      err << "tolvek-store: " << quoted(out_path) << " exists; " << command
          << " writes only to a new file\n";
    } else {
      err << "tolvek-store: cannot create " << quoted(out_path) << ": " << sys::os_message(fd.error()) << '\n';
    }
    return status_failed;
  }

  // The way out once OUT exists: it closes and removes the file, so that no half-written copy can
  // be taken for a good one. The error number comes in as an argument and is thus fixed before
  // close and unlink can change errno.
  auto fail = [&](std::string_view step, int error) {
    static_cast<void>(fd->close());
    ::unlink(out_path.c_str());
    err << "tolvek-store: cannot " << step << ' ' << quoted(out_path) << ": " << sys::os_message(error)
        << "; nothing written\n";
    return status_failed;
  };
  // The file still has the mode 0600 it was created with, so other ordinary users cannot open it
  // while the posts are being written; the mode of the store comes only after the last byte.
  if (auto put = sys::write_all(fd->get(), report.kept); !put) return fail("write", put.error());
  // The service appends as the owner of the store, so the copy that replaces it
  // must be writable by that owner.
  if (::fchmod(fd->get(), file->info.st_mode & 07777) != 0) return fail("set the permissions of", errno);
  // The owner is changed only where the store's differs from that of this process, and a refusal
  // is a warning, not a failure: an ordinary user may not give files away, and the copy is
  // complete all the same.
  if ((file->info.st_uid != ::geteuid() || file->info.st_gid != ::getegid()) &&
      ::fchown(fd->get(), file->info.st_uid, file->info.st_gid) != 0) {
    err << "tolvek-store: warning: cannot give " << quoted(out_path) << " the owner of the store (uid "
        << file->info.st_uid << ", gid " << file->info.st_gid << "): " << sys::os_message(errno)
        << "; the service may be unable to append to it\n";
  }
  // Comes after the mode and the owner have been set, so that the sync covers them together with
  // the data.
  if (auto synced = sys::sync(fd->get()); !synced) return fail("sync", synced.error());
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write. This does not go through fail, which would close the descriptor a second time.
  if (fd->close() != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(out_path.c_str());
    err << "tolvek-store: cannot write " << quoted(out_path) << ": " << sys::os_message(error) << "; nothing written\n";
    return status_failed;
  }

  print_rewrite(out, report);
  out << "wrote " << quoted(out_path);
  print_summary(out, report, what);

  struct stat now {};
  // A rename over PATH gives another file, and an append gives another size. The size is compared
  // with the one fstat gave before the read: if it was 1000 then and is 1200 now, the warning
  // comes even if all 1200 bytes were read. OUT stays in place in either case.
  const bool unchanged = ::stat(path.c_str(), &now) == 0 && sys::same_file(now, file->info) &&
                         now.st_size == file->info.st_size;
  if (!unchanged) {
    err << "tolvek-store: warning: " << quoted(path) << " changed while it was read (" << file->bytes.size()
        << " bytes read); posts added since are not in " << quoted(out_path)
        << ": run " << command << " again, or use --in-place\n";
    return status_bad;
  }
  return status_clean;
}

/// Whether `bytes` end in a last line without a line feed that is not a record.
bool ends_in_a_fragment(std::string_view bytes) {
  // An empty store and one that ends in a line feed have no unfinished line, and back() needs at
  // least one byte.
  if (bytes.empty() || bytes.back() == '\n') return false;
  const auto lf = bytes.rfind('\n');
  bool record = false;
  // Only the tail after the last line feed is parsed, or the whole text when there is none, so the
  // cost does not grow with the size of the store. The service's own line rules decide, as they do
  // in scan.
  store::scan_lines(bytes.substr(lf == std::string_view::npos ? 0 : lf + 1),
                    [&](std::size_t, std::size_t, const std::expected<store::post_view, std::string>& r) {
                      record = r.has_value();
                    });
  return !record;
}

/// The store held under the lock of the service's appends, with a last line
/// without its line feed that may still be being written waited out where `wait`
/// allows.
struct settled_store {
  std::optional<store::held_store> held;  ///< nothing: no store at the path
  /// The store ends without a line feed and changed less than the settle time
  /// ago: a writer that takes no lock may still be writing its last line.
  bool under_way = false;
};

/// What is waited out: any last line without its line feed, or (`fragments`)
/// only one that is not a record.
enum class settle { ends, fragments };

// Returns one of three things: no store, a held store whose end is still, or a held store whose
// end may still be changing. In the third case the lock is held too, and it is for the caller to
// leave the tail alone. An error means that the store could not be held.
std::expected<settled_store, std::string> hold_settled(const std::filesystem::path& path, store::hold_for purpose,
                                                       bool wait, settle what) {
  using clock = std::chrono::steady_clock;
  // Long enough for a fragment left by a crash a moment ago to settle, with
  // room for one more change; short enough for a service's start.
  const auto give_up = clock::now() + std::chrono::nanoseconds(2 * store::detail::append_settle_ns);
  // Each round takes hold of the store afresh, because it may have grown or been replaced while
  // the lock was free. The time limit is looked at only after a store was held, so the last nap
  // may run a little past it.
  for (;;) {
    auto held = store::hold_store(path, purpose);
    if (!held) return std::unexpected(held.error().description);
    if (!*held) return settled_store{};
    store::held_store& file = **held;
    // With settle::fragments a whole record that lacks its line feed counts as finished at once;
    // with settle::ends the answer is left to tail_may_be_under_way alone.
    const bool unfinished = what == settle::ends || ends_in_a_fragment(file.bytes());
    if (!unfinished || !file.tail_may_be_under_way()) {
      return settled_store{std::move(file), false};
    }
    if (!wait || clock::now() >= give_up) return settled_store{std::move(file), true};
    // Worked out before the reset below, since file refers to the object that the reset destroys.
    // The 50 ms on top keep the next look from coming just before the end has settled.
    const auto nap = std::chrono::nanoseconds(file.settles_in_ns()) + std::chrono::milliseconds(50);
    held->reset();  // releases the lock: appends may go on meanwhile
    std::this_thread::sleep_for(nap);
  }
}

/// salvage, drop and prune in place of PATH, beside a running service: under the
/// lock of its appends, the good lines (less those left out) replace the store
/// by a rename, and the appends that waited go on into the new file.
int rewrite_in_place(const rewrite& what, const std::filesystem::path& path, std::ostream& out, std::ostream& err) {
  const std::string_view command = what.command;
  // Only a fragment matters here: the rewrite ends a whole last record with a
  // line feed.
  auto settled = hold_settled(path, store::hold_for::rewrite, true, settle::fragments);
  if (!settled) {
    err << "tolvek-store: cannot " << command << ' ' << quoted(path) << " in place: " << printable(settled.error())
        << '\n';
    return status_failed;
  }
  // Without a store, drop fails because its ids cannot be found there, while salvage and prune
  // have nothing left to do and succeed.
  if (!settled->held) {
    if (command == "drop") {
      return cannot_read(err, path, sys::os_message(ENOENT));
    }
    out << quoted(path) << ": no store; nothing to " << command << '\n';
    return status_clean;
  }
  // Writing now could lose the rest of a line that another writer is still adding, so the whole
  // rewrite is put off.
  if (settled->under_way) {
    err << "tolvek-store: " << quoted(path)
        << " ends in an unfinished line that keeps changing, as an append under way that takes no lock; "
           "nothing changed, run "
        << command << " again\n";
    return status_failed;
  }
  store::held_store& held = *settled->held;
  const auto report = scan_for(held.bytes(), what);
  if (!every_id_found(report, what, path, err)) return status_failed;
  // Equal bytes mean no bad, dropped or pruned line and no line ending to mend, so the file is not
  // replaced. print_rewrite still has something to say when prune kept lines whose dates it could
  // not read.
  if (report.kept == held.bytes()) {
    print_rewrite(out, report);
    out << quoted(path) << ": nothing to " << command << ", left as it is\n";
    return status_clean;
  }
  // Copied now because held is moved away in the next step, and warn_owner needs the old owner
  // afterwards.
  const struct stat like = held.info();
  // The lock goes along with held, so it is not given up between the scan and the replacement, and
  // no append can fall into a gap. report.kept owns its bytes and does not depend on held.
  const auto replaced = store::replace_store(std::move(held), report.kept);
  if (!replaced) {
    err << "tolvek-store: cannot rewrite " << quoted(path) << ": " << printable(replaced.error().description)
        << "; the store is unchanged\n";
    return status_failed;
  }
  print_rewrite(out, report);
  out << "rewrote " << quoted(path) << " in place";
  print_summary(out, report, what);
  if (!replaced->owner_kept) warn_owner(err, path, like);
  if (!replaced->directory_synced) {
    err << "tolvek-store: warning: cannot sync the directory of " << quoted(path)
        << "; the new store is in place, but a crash of the system now may bring the old one back\n";
  }
  return status_clean;
}

/// The name beside the store for the bytes heal cuts off: PATH.cut- and the time
/// in UTC, with -2, -3, ... when that name is taken.
std::filesystem::path side_path(const std::filesystem::path& store_path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path base = store_path;
  // += adds to the name without a separator, so the new file lies in the same directory:
  // Files/posts.json becomes Files/posts.json.cut-20240305T070809Z.
  base += std::string(".cut-") + stamp;
  std::filesystem::path candidate = base;
  for (int n = 2; n < 1000; ++n) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link that leads nowhere still counts as a taken
    // name. Errors other than ENOENT do not show that the name is free, and the next one is tried.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) break;
    candidate = base;
    candidate += std::string_view("-");
    candidate += std::to_string(n);
  }
  return candidate;
}

int run_heal(const std::filesystem::path& path, bool wait, std::ostream& out, std::ostream& err) {
  // A whole record without its line feed is waited out too: the service
  // started after heal puts a line feed in front of its first post only once
  // the end has settled, and glues the post onto it otherwise.
  auto settled = hold_settled(path, store::hold_for::cut, wait, settle::ends);
  if (!settled) {
    err << "tolvek-store: cannot heal " << quoted(path) << ": " << printable(settled.error()) << '\n';
    return status_failed;
  }
  if (!settled->held) {
    out << quoted(path) << ": no store; nothing to heal\n";
    return status_clean;
  }
  store::held_store& held = *settled->held;
  const auto report = scan(held.bytes());
  // Both halves are needed: a bad last line that has its line feed was written to its end and is
  // left in place like any other bad line, and a good last line without one is kept.
  const bool tail_bad = report.missing_final_lf && last_line_bad(report);
  // A copy, from which the tail is taken out below, so that what remains are the faults heal does
  // not mend. They alone decide between status_bad and status_clean at the end.
  std::vector<line_fault> others = report.faults;
  if (tail_bad) {
    const line_fault tail = others.back();
    others.pop_back();
    // Everything from the start of the tail to the end of the store: with 1000 bytes and a tail at
    // offset 940, that is 60.
    const std::size_t size = held.bytes().size() - tail.offset;
    // Leaving the line alone is not a failure: without other bad lines the command still ends with
    // status_clean.
    if (settled->under_way) {
      out << "left alone line " << tail.line << ", byte " << tail.offset << " (" << size
          << " bytes without a line feed): it changed less than 2 s ago and may be an append under way; run "
             "tolvek-store heal again once it is still\n";
    } else {
      const struct stat like = held.info();
      const auto cut = store::cut_tail(held, tail.offset, side_path(held.path()));
      if (!cut) {
        err << "tolvek-store: cannot heal " << quoted(path) << ": " << printable(cut.error().description) << '\n';
        return status_failed;
      }
      out << "moved line " << tail.line << ", byte " << tail.offset << " (" << cut->bytes
          << " bytes, an unfinished line: " << tail.fault << ") out of " << quoted(path) << " to "
          << quoted(cut->side) << "; the store ends at its last whole line\n";
      if (!cut->owner_kept) warn_owner(err, cut->side, like);
    }
  } else if (report.missing_final_lf) {
    out << "line " << report.lines
        << " is a whole record without its line feed: kept as it is (the service writes the next post on a "
           "line of its own)\n";
  }
  for (const auto& fault : others) {
    out << "line " << fault.line << ", byte " << fault.offset << ": " << fault.fault << " (left in place)\n";
  }
  if (!others.empty()) {
    out << quoted(path) << ": " << others.size() << (others.size() == 1 ? " bad line" : " bad lines")
        << " left in place; the service cannot load this store until they are gone (see tolvek-store check and "
           "salvage)\n";
    return status_bad;
  }
  // report describes the store before the cut, so this message is not printed after a tail was
  // moved out or a line without its line feed was reported.
  if (!report.missing_final_lf) out << quoted(path) << ": ends at a whole line; nothing to heal\n";
  return status_clean;
}

/// Two digits of `text` at `at` as a number, or -1.
int two_digits(std::string_view text, std::size_t at) {
  // Reads two characters without a check of the length; stored_time and given_time test the size
  // before they call.
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

int four_digits(std::string_view text, std::size_t at) {
  const int high = two_digits(text, at);
  const int low = two_digits(text, at + 2);
  // A bad half must be caught before the sum, or -1 and 24 would give -76 and lose the plain -1.
  // "2024" gives 20 * 100 + 24.
  return high < 0 || low < 0 ? -1 : high * 100 + low;
}

int days_in(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By the Gregorian rule 2000 and 2024 are leap years and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

/// The time of these fields when they make a real day and a time of day (a
/// leap second, :60, as strftime may write it, included).
std::optional<wall_time> time_of(int year, int month, int day, int hour, int minute, int second) {
  // The -1 that the digit readers return for a bad field fails these range tests, so callers need
  // not check for it. The month is tested before days_in uses it as an index, and that order must
  // stay.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
  // Packs the fields into one decimal number, two digits for each one after the year, so that
  // comparing two numbers compares the times. 5 March 2024, 07:08:09 grows from 2024 to 202403,
  // 20240305 and at last 20240305070809. A second of 60 fits as well. The result does not fit in
  // 32 bits, and differences between two of them are not durations.
  return ((((static_cast<wall_time>(year) * 100 + static_cast<wall_time>(month)) * 100 + static_cast<wall_time>(day)) *
               100 +
           static_cast<wall_time>(hour)) *
              100 +
          static_cast<wall_time>(minute)) *
             100 +
         static_cast<wall_time>(second);
}

}  // namespace

// Makes text from a store or a command line fit for one line of output: a line feed becomes \x0a
// and the byte 0xC3 becomes \xc3. The backslash is escaped too, as \x5c, so an escape in the
// output cannot be mistaken for text that looked like one. Letters outside ASCII come out as
// escapes byte by byte.
std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative, fail the range
    // test for the wrong reason and give a negative index into hex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      result.push_back(c);
      continue;
    }
    result += "\\x";
    result.push_back(hex[byte >> 4]);
    result.push_back(hex[byte & 0x0F]);
  }
  return result;
}

// Returns the fault, or nothing when the text passes. Passing says only that the form is right,
// not that some password fits.
std::optional<std::string> crypt_fault(std::string_view crypt) {
  const auto data = cipher::base64_decode(crypt);
  if (!data) return "the crypt text is not strict Base64; no password can decrypt this post";
  // 32 decoded bytes pass, 20 leave a remainder of 4 and are refused. Zero bytes have no
  // remainder, so they need a test of their own.
  if (data->empty() || data->size() % cipher::block_size != 0) {
    return "the crypt text decodes to " + std::to_string(data->size()) +
           " bytes, not a whole non-zero number of 16-byte blocks; no password can decrypt this post";
  }
  return std::nullopt;
}

std::optional<wall_time> stored_time(std::string_view date) {
  // DD/MM/YYYY@HH:MM:SS
  if (date.size() != 19 || date[2] != '/' || date[5] != '/' || date[10] != '@' || date[13] != ':' || date[16] != ':') {
    return std::nullopt;
  }
  // The columns are fixed: in 05/03/2024@07:08:09 the year starts at 6, the month at 3, the day at
  // 0 and the time at 11, 14 and 17, which gives 20240305070809. The separators and the length
  // have been tested above, the digits are tested while they are read.
  return time_of(four_digits(date, 6), two_digits(date, 3), two_digits(date, 0), two_digits(date, 11),
                 two_digits(date, 14), two_digits(date, 17));
}

std::optional<wall_time> given_time(std::string_view date) {
  // YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SS
  if ((date.size() != 10 && date.size() != 19) || date[4] != '-' || date[7] != '-') return std::nullopt;
  // A date alone means its midnight: 2024-03-05 becomes 20240305000000. As prune takes only what
  // is strictly earlier, a post of exactly that second is kept.
  if (date.size() == 10) return time_of(four_digits(date, 0), two_digits(date, 5), two_digits(date, 8), 0, 0, 0);
  if (date[10] != 'T' || date[13] != ':' || date[16] != ':') return std::nullopt;
  return time_of(four_digits(date, 0), two_digits(date, 5), two_digits(date, 8), two_digits(date, 11),
                 two_digits(date, 14), two_digits(date, 17));
}

// Sends each line through one chain of decisions: a bad line is recorded and ends there, a good
// one is counted, checked on request, then dropped, pruned or kept. Lists are filled in file
// order, which last_line_bad and print_findings depend on.
scan_report scan(std::string_view text, const scan_options& options) {
  scan_report report;
  std::string last_date;
  store::scan_lines(text, [&](std::size_t line, std::size_t offset,
                              const std::expected<store::post_view, std::string>& record) {
    // Set for bad lines as well, so that after the pass it holds the number of the last line.
    report.lines = line;
    if (!record) {
      report.faults.push_back({line, offset, printable(record.error())});
      return;
    }
    ++report.records;
    if (!report.first_date) report.first_date = printable(record->date);
    // Kept raw and overwritten by each record; it is made printable once, after the pass, and not
    // for every post.
    last_date.assign(record->date);
    if (options.check_crypt) {
      if (auto fault = crypt_fault(record->crypt)) report.warnings.push_back({line, offset, std::move(*fault)});
    }
    // Tested before the date, so a record that matches both is listed as dropped only. The return
    // keeps it out of kept.
    if (options.drop.contains(record->id)) {
      report.dropped.push_back({line, offset, record->id, printable(record->date)});
      return;
    }
    if (options.before) {
      const auto when = stored_time(record->date);
      if (!when) {
        // No return here: a post whose date cannot be read is listed and then kept, as nothing
        // shows that it is old enough to go.
        report.undated.push_back({line, offset, record->id, printable(record->date)});
      } else if (*when < *options.before) {
        report.pruned.push_back({line, offset, record->id, printable(record->date)});
        return;
      }
    }
    if (options.keep_lines) {
      // Copies the bytes of the line from the text itself, not a record written anew, and then
      // ends it with a plain line feed. A missing last line feed is added this way, and "\r\n"
      // endings become "\n", which makes such a store differ from kept in rewrite_in_place.
      report.kept += line_at(text, offset);
      report.kept.push_back('\n');
    }
  });
  // Without a record the date stays unset, and stats prints "none" for it.
  if (report.records > 0) report.last_date = printable(last_date);
  // An empty text has no last line and lacks nothing.
  report.missing_final_lf = !text.empty() && text.back() != '\n';
  return report;
}

// Works in stages that each may end the run: choose the command, parse its options, answer --help,
// check the number of operands, then check the values. No store is opened before all of them have
// passed.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage_error(err, "no command given", general_help);
  const std::string_view command = args.front();
  if (command == "--help" || command == "-h") {
    out << general_help;
    return status_clean;
  }

  std::string_view help;
  command_options options;
  // The limits for check, stats and heal, which take one optional path; the branches below change
  // them for the other commands.
  std::size_t min_operands = 0;
  std::size_t max_operands = 1;
  if (command == "check") {
    help = check_help;
    options.strict = true;
  } else if (command == "stats") {
    help = stats_help;
  } else if (command == "salvage") {
    help = salvage_help;
    options.in_place = true;
    max_operands = 2;
  } else if (command == "drop") {
    help = drop_help;
    options.from_to = options.in_place = true;
    min_operands = 1;
    // drop takes any number of ids, which is why its store comes from --from and not from an
    // operand.
    max_operands = SIZE_MAX;
  } else if (command == "prune") {
    help = prune_help;
    options.from_to = options.in_place = options.before = true;
    max_operands = 0;
  } else if (command == "heal") {
    help = heal_help;
    options.no_wait = true;
  } else {
    return usage_error(err, "unknown command " + printable(command), general_help);
  }

  const auto parsed = parse(args.subspan(1), options);
  if (!parsed) return usage_error(err, parsed.error(), help);
  // Comes before the operand checks, so drop --help works without an id. A faulty option is still
  // reported first, because parse stops at it.
  if (parsed->help) {
    out << help;
    return status_clean;
  }
  const auto& operands = parsed->operands;
  // The limits for salvage depend on --in-place and can be set only after parsing: one optional
  // path with it, exactly two without it. The use of operands[1] at the end rests on this.
  if (command == "salvage") {
    // salvage PATH OUT, or salvage --in-place [PATH]
    if (parsed->in_place) {
      max_operands = 1;
    } else {
      min_operands = 2;
    }
  }
  if (operands.size() < min_operands) {
    return usage_error(err, command == "drop" ? "no post id given" : "too few arguments", help);
  }
  if (operands.size() > max_operands) return usage_error(err, "too many arguments", help);

  if (command == "drop" || command == "prune") {
    if (parsed->in_place && parsed->to) return usage_error(err, "give --to OUT or --in-place, not both", help);
    if (!parsed->in_place && !parsed->to) return usage_error(err, "--to OUT or --in-place is missing", help);
    rewrite what;
    what.command = command;
    if (command == "drop") {
      for (const auto operand : operands) {
        const auto id = parse_id(operand);
        if (!id) return usage_error(err, "not a post id: " + printable(operand), help);
        // An id given twice is held once, as the ids form a set.
        what.drop.insert(*id);
      }
    } else {
      if (!parsed->before) return usage_error(err, "--before DATE is missing", help);
      what.before = given_time(*parsed->before);
      if (!what.before) {
        return usage_error(err, "not a date: " + printable(*parsed->before) + " (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)",
                           help);
      }
      // Kept as typed for the summary; it is a view into args and so lives as long as they do.
      what.before_text = *parsed->before;
    }
    const std::filesystem::path path = parsed->from ? std::filesystem::path(*parsed->from) : store::default_store_path;
    if (parsed->in_place) return rewrite_in_place(what, path, out, err);
    return write_new_store(what, path, std::filesystem::path(*parsed->to), out, err);
  }

  const std::filesystem::path path = operands.empty() ? store::default_store_path : std::filesystem::path(operands[0]);
  if (command == "check") return run_check(path, parsed->strict, out, err);
  if (command == "stats") return run_stats(path, out, err);
  if (command == "heal") return run_heal(path, !parsed->no_wait, out, err);
  rewrite what;
  what.command = command;
  if (parsed->in_place) return rewrite_in_place(what, path, out, err);
  // Reached only by salvage without --in-place, for which two operands have been made sure of
  // above.
  return write_new_store(what, path, std::filesystem::path(operands[1]), out, err);
}

}  // namespace tolvek::store_cli
