/*
 * Carries out the commands check, stats, salvage and drop on a store file, writing to two given
 * streams and returning an exit status. run chooses the help text and operand limits, parse sorts
 * the arguments, and one function per kind of work reads the whole file into memory, passes it to
 * scan and prints from the resulting report. What counts as a good line is decided by
 * store::scan_lines alone, so the commands cannot disagree about it. Salvage and drop share one
 * writer and differ in the set of ids to leave out. Text from the file or the command line goes
 * through printable before it is shown.
 */
#include "store_cli.hpp"

#include "cipher/base64.hpp"
#include "store/store.hpp"
#include "sys/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace tolvek::store_cli {
namespace {

// Printed to the output stream when asked for, and to the error stream when the command is absent
// or unknown, as no more specific help applies then.
constexpr std::string_view general_help =
    "Usage: tolvek-store COMMAND [ARGS]\n"
    "Reads a tolvek store file by the service's own rules and never changes it.\n"
    "\n"
    "Commands:\n"
    "  check [--strict] [PATH]          list every bad line (number, byte offset, fault)\n"
    "                                   and every warning, then a summary\n"
    "  stats [PATH]                     number of posts, file size, first and last date\n"
    "  salvage PATH OUT                 copy the good lines of PATH to the new file OUT\n"
    "  drop ID... --to OUT [--from PATH]  copy PATH to the new file OUT without the posts ID...\n"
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

// Lists no status for warnings, because run_stats prints none and returns only clean, bad or
// failed.
constexpr std::string_view stats_help =
    "Usage: tolvek-store stats [PATH]\n"
    "Prints the number of posts in PATH (default ./Files/posts.json), the file size in\n"
    "bytes, the date of the first and of the last post in file order, and the number\n"
    "of bad lines, which are not counted as posts.\n"
    "Exit status: 0 clean, 1 bad, 2 PATH cannot be read.\n";

constexpr std::string_view salvage_help =
    "Usage: tolvek-store salvage PATH OUT\n"
    "Writes the good lines of PATH, in their order and byte for byte, each ended by a line\n"
    "feed, to the new file OUT, and lists the lines it left out. OUT must not exist; it\n"
    "gets the permissions and, where allowed, the owner of PATH, so that it can be moved\n"
    "over PATH while the service runs. PATH itself is never changed.\n"
    "Posts that arrive between the salvage and the move are lost with the old file: the\n"
    "tool warns when PATH changed while it ran.\n"
    "Exit status: 0 OUT written, 1 OUT written but PATH changed meanwhile,\n"
    "2 nothing written (PATH unreadable, OUT exists, or a write failed).\n";

constexpr std::string_view drop_help =
    "Usage: tolvek-store drop ID... --to OUT [--from PATH]\n"
    "Takes posts down: writes PATH (default ./Files/posts.json) to the new file OUT\n"
    "without any line whose post id is one of the IDs, and lists every line it dropped\n"
    "by number, id and date. Otherwise it works as salvage: bad lines are left out as\n"
    "well, OUT must not exist and gets the permissions and, where allowed, the owner of\n"
    "PATH, and PATH itself is never changed; move OUT over PATH to finish.\n"
    "Every ID must be in PATH, or nothing is written.\n"
    "Exit status: 0 OUT written, 1 OUT written but PATH changed meanwhile,\n"
    "2 nothing written (an ID not in PATH, PATH unreadable, OUT exists, or a write failed).\n";

/// Data of a crypt text that some password decrypts: whole cipher blocks, at least one.
constexpr std::size_t cipher_block = 16;

// The bytes and the fstat data of one open descriptor. `info` is taken before the first read, so
// info.st_size can be smaller than bytes.size() if the store grew meanwhile; write_new_store
// relies on it as the state before reading.
struct store_file {
  std::string bytes;
  struct stat info {};
};

std::string os_message(int error) { return std::system_category().message(error); }

// Adds no quote marks; it escapes the path so that an odd file name cannot break up a message
// line.
std::string quoted(const std::filesystem::path& path) { return printable(path.native()); }

std::string lines_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " line" : " lines"); }

/// Reads the whole file with plain calls, as the service does on every request,
/// up to its end whatever its kind: a pipe such as `<(zcat store.gz)` is read
/// too, and a store that grows meanwhile is read past the size fstat gave.
/// (sys::read_file holds to regular files and to that size, and gives no stat.)
std::expected<store_file, std::string> read_store(const std::filesystem::path& path) {
  auto fd = sys::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(os_message(fd.error()));
  store_file file;
  // Asks the descriptor, not the path, so `info` describes the very file the bytes come from even
  // if another file is moved to that path in between.
  if (::fstat(fd->get(), &file.info) != 0) return std::unexpected(os_message(errno));
  // Opening a directory for reading can succeed, so it is refused here with the system's own
  // message.
  if (S_ISDIR(file.info.st_mode)) return std::unexpected(os_message(EISDIR));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(os_message(errno));
    }
    file.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return file;
}

/// The bytes of the line that starts at `offset`, without its line ending.
std::string_view line_at(std::string_view text, std::size_t offset) {
  // For "ab\r\ncd", offset 0 finds the line feed at 3 and yields "ab", and offset 4 yields "cd".
  const std::size_t lf = text.find('\n', offset);
  // Without a line feed there is no line ending to strip, so a carriage return at the very end
  // stays part of the line.
  if (lf == std::string_view::npos) return text.substr(offset);
  std::size_t end = lf;
  // The first test keeps the look-back inside the line: for an empty line, text[end - 1] would
  // belong to the line before, or lie in front of the text.
  if (end > offset && text[end - 1] == '\r') --end;
  return text.substr(offset, end - offset);
}

// Works because scan records faults in file order and leaves the number of the last line in
// report.lines, so only the last fault has to be compared.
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
    // Only the last line can lack its line feed, so the remark is tied to a fault on that line.
    if (report.missing_final_lf && fault.line == report.lines) {
      out << " (the file ends inside this line without a line feed, as a cut-off write leaves it)";
    }
    out << '\n';
  }
  // The bound one past the last line lets through every warning that follows the last fault, or
  // all of them if there was no fault.
  warnings_before(report.lines + 1);
  // A bad last line has already got its remark in the loop; a second message would promise a line
  // feed that salvage does not add to a line it leaves out.
  if (!report.missing_final_lf || last_line_bad(report)) return;
  out << "line " << report.lines << ": no line feed at the end of the file (byte " << size
      << "); tolvek-store salvage adds it\n";
}

/// The options one command takes besides --help.
struct command_options {
  bool strict = false;     ///< --strict
  bool from_to = false;    ///< --from PATH and --to OUT
};

// The views point into the caller's arguments, which must outlive this object. `from` and `to`
// stay empty when not given, so that run can tell a default from a missing option.
struct command_line {
  std::vector<std::string_view> operands;
  bool help = false;
  bool strict = false;
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
};

// An option the command does not allow matches no branch of its own and falls through to "unknown
// option", as in `stats --strict`.
std::expected<command_line, std::string> parse(std::span<const std::string_view> args, command_options allowed) {
  command_line parsed;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // After "--" everything is an operand, so `check -- -x.json` reads a file whose name starts
    // with a dash.
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // Only noted, not acted on at once: a wrong option after --help is still reported as an error.
    if (!options_done && (arg == "--help" || arg == "-h")) {
      parsed.help = true;
      continue;
    }
    if (!options_done && allowed.strict && arg == "--strict") {
      parsed.strict = true;
      continue;
    }
    if (!options_done && allowed.from_to && (arg == "--from" || arg == "--to")) {
      // `value` refers to the field itself, so one branch fills either option. A second --to is
      // refused, not silently preferred over the first.
      auto& value = arg == "--from" ? parsed.from : parsed.to;
      if (value) return std::unexpected(std::string(arg) + " given twice");
      if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a file name");
      // Takes the next argument as it stands, even one that starts with a dash, and moves the
      // index so that it is not parsed again.
      value = args[++i];
      continue;
    }
    // A lone "-" is too short to be an option and counts as an operand.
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
  // Refuses an empty text and any leading sign or space before converting.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // "11x" stops before the end and 18446744073709551616 is out of range, so both are refused.
  // Leading zeros pass: "011" is id 11.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return id;
}

// Puts the reason first and the fitting help below it. The status is the one an unreadable file
// gives too, so a script tells the two apart by the message.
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

// Prints the findings first and then one summary line, whose ending depends on the worst thing
// found: bad lines, a missing final line feed, warnings, or nothing.
int run_check(const std::filesystem::path& path, bool strict, std::ostream& out, std::ostream& err) {
  auto file = read_store(path);
  if (!file) return cannot_read(err, path, file.error());
  scan_options options;
  options.check_crypt = true;
  const auto report = scan(file->bytes, options);
  print_findings(out, report, file->bytes.size());

  out << quoted(path) << ": " << lines_text(report.lines) << ", " << report.records << " good, " << report.faults.size()
      << " bad";
  if (!report.warnings.empty()) out << ", " << warnings_text(report.warnings.size());
  // Warnings do not count against clean(), which is why they are looked at inside this branch, and
  // why --strict matters only when there is nothing worse.
  if (report.clean()) {
    if (report.warnings.empty()) {
      out << ": clean\n";
      return status_clean;
    }
    out << ": loads, but no password can decrypt the posts warned about\n";
    return strict ? status_warned : status_clean;
  }
  // A report that is not clean but has no faults can only lack the final line feed. The service
  // still loads such a store, yet the status is bad.
  if (!report.faults.empty()) {
    out << ": the service cannot load this store until the bad lines are gone (see tolvek-store salvage)\n";
  } else {
    out << ": loads, but the last line lacks its line feed (tolvek-store salvage adds it)\n";
  }
  return status_bad;
}

int run_stats(const std::filesystem::path& path, std::ostream& out, std::ostream& err) {
  auto file = read_store(path);
  if (!file) return cannot_read(err, path, file.error());
  const auto report = scan(file->bytes);

  // The five figures are printed even when the store has bad lines; the complaint goes to the
  // error stream, so a script always finds the same lines here once the file was read. The dates
  // read "none" when there is no good post.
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

// An inode number is unique only within its device, so both are compared. Two names of one file,
// such as hard links, count as the same.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Writes all of `bytes`, going on after short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before anything was written, so the same bytes are tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that returns 0 sets no errno, and the caller builds its message from errno, so a
      // reason is supplied here.
      if (put == 0) errno = EIO;
      return false;
    }
    // Moves on by what was really written: if 4 of 10 bytes went out, the next round starts at the
    // fifth.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

/// salvage and drop (`command`): the good lines of PATH, less those of the posts
/// in `drop`, to the new file OUT, which gets the mode and owner of PATH and is
/// synced to the disk before the report. Every id in `drop` must be in PATH, or
/// nothing is written.
int write_new_store(std::string_view command, const std::filesystem::path& path, const std::filesystem::path& out_path,
                    const std::set<std::uint64_t>& drop, std::ostream& out, std::ostream& err) {
  auto file = read_store(path);
  if (!file) return cannot_read(err, path, file.error());

  struct stat existing {};
  // Recognises the store under another path, through a symbolic link or as a hard link, and names
  // the true reason. If stat fails, OUT usually does not exist yet, and the exclusive open below
  // decides.
  if (::stat(out_path.c_str(), &existing) == 0 && same_file(existing, file->info)) {
    err << "tolvek-store: " << quoted(out_path) << " is the store itself; " << command
        << " never writes over it\n";
    return status_failed;
  }

  // The complete new text is built in memory before OUT is created, so a problem with the ids
  // leaves no file behind.
  const auto report = scan(file->bytes, {.keep_lines = true, .check_crypt = false, .drop = drop});
  // Starts with every wanted id and strikes off those found; an id on two lines is erased twice,
  // which does no harm. An id that stands only on a bad line stays missing. Salvage passes an
  // empty set and so never stops here.
  std::set<std::uint64_t> missing = drop;
  for (const auto& line : report.dropped) missing.erase(line.id);
  if (!missing.empty()) {
    for (const auto id : missing) err << "tolvek-store: no post with id " << id << " in " << quoted(path) << '\n';
    err << "tolvek-store: nothing written; give only ids that are in the store\n";
    return status_failed;
  }

  // O_EXCL refuses any existing name, a symbolic link included, so nothing is
  // ever written through OUT into a file that already holds data.
  auto fd = sys::open_file(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) {
    if (fd.error() == EEXIST) {
      err << "tolvek-store: " << quoted(out_path) << " exists; " << command
          << " writes only to a new file\n";
    } else {
      err << "tolvek-store: cannot create " << quoted(out_path) << ": " << os_message(fd.error()) << '\n';
    }
    return status_failed;
  }

  // errno is saved first because close and unlink may change it. The unfinished file is then
  // removed, which makes "nothing written" true and lets the same command be run again.
  auto fail = [&](std::string_view step) {
    const int error = errno;
    static_cast<void>(fd->close());
    ::unlink(out_path.c_str());
    err << "tolvek-store: cannot " << step << ' ' << quoted(out_path) << ": " << os_message(error)
        << "; nothing written\n";
    return status_failed;
  };
  // OUT is created with mode 0600 and keeps it while it is filled; the store's own mode is set
  // only after the last byte.
  if (!write_all(fd->get(), report.kept)) return fail("write");
  // The service appends as the owner of the store, so the copy that replaces it
  // must be writable by that owner.
  if (::fchmod(fd->get(), file->info.st_mode & 07777) != 0) return fail("set the permissions of");
  // Changing the owner usually needs privileges, so it is tried only when the ids differ, and a
  // refusal gives a warning but keeps the file. Whoever does the swap can still set the owner by
  // hand.
  if ((file->info.st_uid != ::geteuid() || file->info.st_gid != ::getegid()) &&
      ::fchown(fd->get(), file->info.st_uid, file->info.st_gid) != 0) {
    err << "tolvek-store: warning: cannot give " << quoted(out_path) << " the owner of the store (uid "
        << file->info.st_uid << ", gid " << file->info.st_gid << "): " << os_message(errno)
        << "; the service may be unable to append to it\n";
  }
  // The operator will move OUT over the only other copy, so its data must have reached the disk
  // before the success message appears.
  if (::fsync(fd->get()) != 0) return fail("sync");
  // close can still report a write error, so its result is checked. The `fail` helper is not used
  // here because it would close the descriptor again.
  if (fd->close() != 0) {
    const int error = errno;
    ::unlink(out_path.c_str());
    err << "tolvek-store: cannot write " << quoted(out_path) << ": " << os_message(error) << "; nothing written\n";
    return status_failed;
  }

  // The reports wait until OUT is complete, so a failed run never lists lines as dropped or left
  // out.
  for (const auto& fault : report.faults) {
    out << "left out line " << fault.line << ", byte " << fault.offset << ": " << fault.fault << '\n';
  }
  for (const auto& line : report.dropped) {
    out << "dropped line " << line.line << ", byte " << line.offset << ": id " << line.id << ", date " << line.date
        << '\n';
  }
  // If the last line was bad it is not in OUT at all, so no line feed was added after it.
  if (report.missing_final_lf && !last_line_bad(report)) {
    out << "added the missing line feed after line " << report.lines << '\n';
  }
  // report.records includes the dropped posts, so they are subtracted: dropping id 11 from four
  // good lines, two of which carry it, gives "2 of 4 lines, 2 dropped, 0 left out".
  out << "wrote " << quoted(out_path) << ": " << report.records - report.dropped.size() << " of "
      << lines_text(report.lines) << ", ";
  if (command == "drop") out << report.dropped.size() << " dropped, ";
  out << report.faults.size() << " left out, " << report.kept.size() << " bytes\n";

  struct stat now {};
  // Looks at the path again: another file in its place, or a size other than the one fstat gave
  // before reading, counts as a change. A post appended during the read therefore raises the
  // warning even if it was still read and copied.
  const bool unchanged = ::stat(path.c_str(), &now) == 0 && same_file(now, file->info) &&
                         now.st_size == file->info.st_size;
  if (!unchanged) {
    err << "tolvek-store: warning: " << quoted(path) << " changed while it was read (" << file->bytes.size()
        << " bytes read); posts added since are not in " << quoted(out_path)
        << ": run " << command << " again, or stop the service for the swap\n";
    // OUT stays in place; the status only tells a script not to swap it in without a second look.
    return status_bad;
  }
  return status_clean;
}

}  // namespace

// Keeps printable ASCII and writes every other byte as \x and two hex digits, so a line feed
// becomes \x0a and cannot start a false line of output. The backslash is escaped as well, to \x5c,
// so that text which already reads \x0a is not confused with a real line feed.
std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast a byte from 0x80 up would be negative, and the shift
    // below would index outside the digit table.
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

// Returns a message when no password can work, and nothing when the length fits. It checks the
// form only: 16 or 32 bytes pass, 0 and 3 do not.
std::optional<std::string> crypt_fault(std::string_view crypt) {
  const auto data = cipher::base64_decode(crypt);
  if (!data) return "the crypt text is not strict Base64; no password can decrypt this post";
  if (data->empty() || data->size() % cipher_block != 0) {
    return "the crypt text decodes to " + std::to_string(data->size()) +
           " bytes, not a whole non-zero number of 16-byte blocks; no password can decrypt this post";
  }
  return std::nullopt;
}

// Goes through the lines once and gathers everything the commands need; the options add work but
// never change which lines are good.
scan_report scan(std::string_view text, const scan_options& options) {
  scan_report report;
  std::string last_date;
  store::scan_lines(text, [&](std::size_t line, std::size_t offset,
                              const std::expected<store::post_view, std::string>& record) {
    // Set for bad lines too, so after the last call it holds the number of lines in the file.
    report.lines = line;
    if (!record) {
      report.faults.push_back({line, offset, printable(record.error())});
      // A bad line ends here: it is not counted as a post, gives no date and is not kept.
      return;
    }
    ++report.records;
    if (!report.first_date) report.first_date = printable(record->date);
    // Overwritten by each good post and escaped once after the scan, which saves escaping a date
    // per post.
    last_date.assign(record->date);
    if (options.check_crypt) {
      // A post with a warning is still a good one and goes on to the steps below.
      if (auto fault = crypt_fault(record->crypt)) report.warnings.push_back({line, offset, std::move(*fault)});
    }
    // Comes after the counting and before the keeping: a dropped post is part of report.records
    // but not of report.kept.
    if (options.drop.contains(record->id)) {
      report.dropped.push_back({line, offset, record->id, printable(record->date)});
      return;
    }
    if (options.keep_lines) {
      // Copies the bytes of the file itself and does not rebuild the line from its parsed fields,
      // so the post stays as it was. The ending is made uniform: CR LF becomes LF, and a last line
      // without one gets it.
      report.kept += line_at(text, offset);
      report.kept.push_back('\n');
    }
  });
  // Left empty when there was no good post, so that stats can print "none".
  if (report.records > 0) report.last_date = printable(last_date);
  // An empty file has no last line that could lack a line feed.
  report.missing_final_lf = !text.empty() && text.back() != '\n';
  return report;
}

// Settles everything about the command line before a store is opened, so a usage error never
// depends on the state of the file.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage_error(err, "no command given", general_help);
  const std::string_view command = args.front();
  if (command == "--help" || command == "-h") {
    out << general_help;
    return status_clean;
  }

  std::string_view help;
  command_options options;
  // These limits, none or one operand, suit check and stats; the other two commands set their own.
  std::size_t min_operands = 0;
  std::size_t max_operands = 1;
  if (command == "check") {
    help = check_help;
    options.strict = true;
  } else if (command == "stats") {
    help = stats_help;
  } else if (command == "salvage") {
    help = salvage_help;
    min_operands = max_operands = 2;
  } else if (command == "drop") {
    help = drop_help;
    options.from_to = true;
    min_operands = 1;
    // drop takes as many ids as are given; its paths come only through --from and --to.
    max_operands = SIZE_MAX;
  } else {
    return usage_error(err, "unknown command " + printable(command), general_help);
  }

  const auto parsed = parse(args.subspan(1), options);
  if (!parsed) return usage_error(err, parsed.error(), help);
  // Looked at before the operands are counted, so `salvage --help` works without its two paths.
  if (parsed->help) {
    out << help;
    return status_clean;
  }
  const auto& operands = parsed->operands;
  if (operands.size() < min_operands) {
    return usage_error(err, command == "drop" ? "no post id given" : "too few arguments", help);
  }
  if (operands.size() > max_operands) return usage_error(err, "too many arguments", help);

  if (command == "drop") {
    // OUT has no default: the new file is always named by the user.
    if (!parsed->to) return usage_error(err, "--to OUT is missing", help);
    std::set<std::uint64_t> ids;
    for (const auto operand : operands) {
      const auto id = parse_id(operand);
      if (!id) return usage_error(err, "not a post id: " + printable(operand), help);
      // The set makes a repeated id harmless: `drop 11 11` does the same as `drop 11`.
      ids.insert(*id);
    }
    const std::filesystem::path path = parsed->from ? std::filesystem::path(*parsed->from) : store::default_store_path;
    return write_new_store(command, path, std::filesystem::path(*parsed->to), ids, out, err);
  }

  // Only check and stats can arrive here without operands. For salvage the limits above guarantee
  // two, which the last line of this function relies on.
  const std::filesystem::path path = operands.empty() ? store::default_store_path : std::filesystem::path(operands[0]);
  if (command == "check") return run_check(path, parsed->strict, out, err);
  if (command == "stats") return run_stats(path, out, err);
  return write_new_store(command, path, std::filesystem::path(operands[1]), {}, out, err);
}

}  // namespace tolvek::store_cli
