/*
 * Runs the store tool's commands in-process on small store files and checks the exit status, both
 * output streams and the files left behind. Each test writes its input into a fresh temp_dir,
 * calls the tool through run_cli, and compares the outcome with values worked out from tables of
 * lines such as store_cases and drop_cases. The expected bytes, offsets and counts come from those
 * tables, so a new row needs just its lines and the numbers of the bad or dropped ones. Results
 * are also read back through the store's own reader, which ties what the tool calls good to what
 * the service can load.
 */
#include "tools/store_cli.hpp"

#include "cipher/cipher.hpp"
#include "store_sample/made_up_posts.hpp"
#include "store/detail/whole_reads.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>
#include <vector>

namespace tolvek::store_cli {
namespace {

using harness::temp_dir;

// The two streams are kept apart so that a test can demand that one of them stays empty.
struct cli_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the arguments by value: the views given to run point into these strings, which must live
// until it returns. No process is started; string streams stand in for standard output and
// standard error.
cli_result run_cli(std::vector<std::string> args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  cli_result result;
  result.status = run(views, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Every bad line carries this name: the tool must never print it.
constexpr std::string_view secret = "Secret-Name-Zq";

// Good lines carry crypt texts of the cipher's form (one, two and three blocks), so
// that check has nothing to warn about.
const std::string good_object = R"({"name":"ann","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"05/03/2024@14:07:09","id":1})";
// Differs from good_object in all that a record may vary: member order, spaces around a colon,
// escapes in the name, an unknown member and the largest 64-bit id. Its crypt text has 44
// characters with one "=", thus 32 bytes or two blocks.
const std::string good_reordered =
    R"({"crypt":"RuNQ6VFWqSjhTxete6FF4iysMKURMRM3cK9vSkKtvuo=","id":18446744073709551615, "date" : "06/03/2024@08:00:00","name":"b\"o\\b\n","extra":[1,{"x":null}]})";
// The array form has no member names, so position decides: name, crypt text, date, id. The 64
// characters of crypt text give 48 bytes, three blocks.
const std::string good_array =
    R"(["cy","5Ka+D/QG4PSh6ASU2l8Zr9WZS3HRmgnnSPulW8ELuJepva8nVfL6aJlxk5aogMlZ","07/03/2024@09:30:00",0])";
// The missing id makes this line bad, not its crypt text: "QUJD" decodes to 3 bytes, which is
// worth a warning at most.
const std::string bad_no_id = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09"})";
// The id is a JSON string, not a number, and is not converted. The drop tests rely on that too: id
// 5 counts as absent when this line alone has it.
const std::string bad_quoted_id = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09","id":"5"})";
// A repeated member is refused, rather than the first or the last one winning.
const std::string bad_twice_name =
    R"({"name":"Secret-Name-Zq","name":"x","crypt":"QUJD","date":"05/03/2024@14:07:09","id":5})";
// What a write cut off by a failure leaves: the front half of a line, no line feed.
const std::string torn = R"({"name":"Secret-Name-Zq","crypt":"QUJDREVGR0hJ","da)";
// Not a raw string, because \xff must become the byte itself, and that byte occurs nowhere in
// UTF-8.
const std::string bad_utf8 = "{\"name\":\"Secret-Name-Zq\xff\",\"crypt\":\"QUJD\",\"date\":\"05/03/2024@14:07:09\",\"id\":2}";
// The std::string around the second literal is needed, since two literals cannot be joined with +.
const std::string bom_object = "\xEF\xBB\xBF" + std::string(R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"d","id":1})");

// One store file, described by its lines instead of its bytes, with the expectations derived from
// that description. The tables fill it by position, those of drop_case included, so the order of
// the members must stay as it is.
struct store_case {
  std::string_view label;
  std::vector<std::string> lines;  // without their endings
  std::set<std::size_t> bad;       // 1-based numbers of the lines the service refuses
  // Stands between the lines, and after the last one if final_eol is set. It also counts in
  // offset_of.
  std::string_view eol = "\n";
  bool final_eol = true;

  // Lines "a" and "b" give "a\nb\n", or "a\nb" without final_eol. An empty last line with
  // final_eol yields two line feeds at the end, which is how the table makes a blank final line.
  // Without lines the text is empty, whatever final_eol says.
  [[nodiscard]] std::string text() const {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (i + 1 < lines.size() || final_eol) text += eol;
    }
    return text;
  }
  [[nodiscard]] std::size_t offset_of(std::size_t line) const {
    std::size_t offset = 0;
    for (std::size_t i = 0; i + 1 < line; ++i) offset += lines[i].size() + eol.size();
    return offset;
  }
  /// What salvage must write: the good lines, in order, each ended by LF.
  [[nodiscard]] std::string kept() const {
    std::string kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The line feed is fixed here and does not follow eol or final_eol: CR LF lines come out
      // with LF, and a good last line without an ending gains one.
      if (!bad.contains(i + 1)) kept += lines[i] + "\n";
    }
    return kept;
  }
  // Looks at bad lines alone. A good last line without its line feed still loads, although
  // check_status calls that file bad.
  [[nodiscard]] bool service_loads() const { return bad.empty(); }
  // A missing final line feed makes the file bad even if every line is good, because the next
  // append would run on in the same line. A file without lines has nothing to end, so it is clean.
  [[nodiscard]] int check_status() const {
    return bad.empty() && (final_eol || lines.empty()) ? status_clean : status_bad;
  }
};

// Built at the first call and then shared by the check and salvage tests. Rows that stop early get
// LF endings and a final line feed from the defaults of store_case.
const std::vector<store_case>& store_cases() {
  static const std::vector<store_case> cases = {
      {"clean, both record forms", {good_object, good_reordered, good_array}, {}},
      {"clean, CR LF endings", {good_object, good_reordered}, {}, "\r\n"},
      {"empty file", {}, {}, "\n", false},
      {"bad first line", {bad_no_id, good_object, good_array}, {1}},
      {"bad middle line", {good_object, bad_quoted_id, good_array}, {2}},
      {"bad last line", {good_object, good_array, bad_twice_name}, {3}},
      {"every bad line, not only the first", {bad_no_id, good_object, bad_quoted_id, good_array, bad_twice_name}, {1, 3, 5}},
      {"torn last line", {good_object, good_array, torn}, {3}, "\n", false},
      {"torn last line after CR LF lines", {good_object, good_array, torn}, {3}, "\r\n", false},
      {"blank line between records", {good_object, "", good_array}, {2}},
      {"line of spaces", {good_object, "   ", good_array}, {2}},
      {"second line feed at the end", {good_object, good_array, ""}, {3}},
      {"byte order mark", {bom_object, good_object}, {1}},
      {"invalid UTF-8 in one line", {good_object, bad_utf8, good_array}, {2}},
      {"good last line without line feed", {good_object, good_array}, {}, "\n", false},
  };
  return cases;
}

/// The report lines that name a line of the file ("line N, byte M: ...").
std::vector<std::string> fault_lines(const std::string& out, std::string_view prefix) {
  // Matches at the start of a line alone, so the prefix "line " picks up neither a "left out line
  // ..." report nor the summary "3 lines, ...". Without a match the result is empty.
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

TEST(store_check, reports_every_bad_line_with_number_and_offset_and_agrees_with_the_service) {
  for (const auto& c : store_cases()) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    dir.put("posts.json", c.text());

    const auto result = run_cli({"check", (dir / "posts.json").string()});
    EXPECT_EQ(result.status, c.check_status()) << result.out << result.err;
    EXPECT_EQ(result.err, "");

    std::vector<std::string> expected_prefixes;
    for (const auto line : c.bad) {
      expected_prefixes.push_back("line " + std::to_string(line) + ", byte " + std::to_string(c.offset_of(line)) + ": ");
    }
    const auto reported = fault_lines(result.out, "line ");
    // True when the missing final line feed is the sole complaint. That adds one report line of
    // its own; if the last line is bad anyway, the report of that line says that the file ends
    // inside it.
    const bool lf_note = c.bad.empty() && c.check_status() == status_bad;
    // Must stop the test on a mismatch, since the loop below indexes `reported` by the expected
    // count.
    ASSERT_EQ(reported.size(), expected_prefixes.size() + (lf_note ? 1 : 0)) << result.out;
    for (std::size_t i = 0; i < expected_prefixes.size(); ++i) {
      EXPECT_TRUE(reported[i].starts_with(expected_prefixes[i])) << reported[i] << "\nwanted " << expected_prefixes[i];
      // Something has to follow the prefix: a line number without a reason would satisfy the check
      // above.
      EXPECT_GT(reported[i].size(), expected_prefixes[i].size()) << "no fault given";
    }
    if (lf_note) {
      EXPECT_NE(reported.back().find("no line feed at the end"), std::string::npos) << reported.back();
    }
    if (!c.final_eol && !c.bad.empty()) {
      EXPECT_NE(reported.back().find("ends inside this line"), std::string::npos) << reported.back();
    }

    // Just the count 1 takes the singular; the empty file must give "0 lines, 0 good, 0 bad".
    const std::string summary = std::to_string(c.lines.size()) + (c.lines.size() == 1 ? " line, " : " lines, ") +
                                std::to_string(c.lines.size() - c.bad.size()) + " good, " +
                                std::to_string(c.bad.size()) + " bad";
    EXPECT_NE(result.out.find(summary), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;

    // The checker follows the service's reader: the store loads exactly when no
    // line is bad. The file is dated back first: the service leaves out a cut-off
    // last line changed a moment ago, since that may be an append under way.
    ASSERT_TRUE(harness::date_change(dir / "posts.json", -10));
    EXPECT_EQ(store::get_all_posts(dir / "posts.json").has_value(), c.service_loads());
  }
}

// Takes the same cases as the check test, but the outcome is the new file: its bytes are compared
// first, then it is loaded by the service's reader and checked by the tool itself.
TEST(store_salvage, writes_exactly_the_good_lines_and_leaves_the_store_alone) {
  for (const auto& c : store_cases()) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    const std::string text = c.text();
    dir.put("posts.json", text);

    const auto result = run_cli({"salvage", (dir / "posts.json").string(), (dir / "new.json").string()});
    // Leaving out bad lines is what salvage is for, so the status is clean even when every kind of
    // bad line was met.
    EXPECT_EQ(result.status, status_clean) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.read("new.json"), c.kept());
    EXPECT_EQ(dir.read("posts.json"), text);
    EXPECT_EQ(fault_lines(result.out, "left out line ").size(), c.bad.size()) << result.out;
    EXPECT_NE(result.out.find(std::to_string(c.bad.size()) + " left out"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;

    // The new file must load whatever was wrong with the old one. For the empty store it is empty
    // too and loads with no records.
    const auto loaded = store::get_all_posts(dir / "new.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().description;
    EXPECT_EQ(loaded->records.size(), c.lines.size() - c.bad.size());
    EXPECT_EQ(run_cli({"check", (dir / "new.json").string()}).status, status_clean);
  }
}

TEST(store_salvage, keeps_the_records_of_the_good_lines_in_order) {
  temp_dir dir;
  // Mixes what the table has one at a time: a torn line in the middle, a CR LF ending after it and
  // a last line without any. None of this may show in the records that are kept.
  dir.put("posts.json", good_object + "\n" + torn + "\n" + good_reordered + "\r\n" + good_array);
  dir.put("only_good.json", good_object + "\n" + good_reordered + "\n" + good_array + "\n");

  ASSERT_EQ(run_cli({"salvage", (dir / "posts.json").string(), (dir / "new.json").string()}).status, status_clean);
  const auto salvaged = store::get_all_posts(dir / "new.json");
  const auto expected = store::get_all_posts(dir / "only_good.json");
  ASSERT_TRUE(salvaged.has_value());
  ASSERT_TRUE(expected.has_value());
  // Makes sure there is something to compare; two stores that both loaded as empty would pass the
  // equality below.
  ASSERT_EQ(expected->records.size(), 3u);
  EXPECT_EQ(salvaged->records, expected->records);
  EXPECT_EQ(salvaged->table, expected->table);
}

/// The command line of salvage, or of drop taking post 1 down, from `store` to `out`.
std::vector<std::string> copy_command(std::string_view command, const std::filesystem::path& store,
                                      const std::filesystem::path& out) {
  // Any other command gets the form of drop. Since drop writes nothing when an id is absent, the
  // store used with this helper needs a post with id 1, which good_object provides.
  if (command == "salvage") return {"salvage", store.string(), out.string()};
  return {"drop", "1", "--from", store.string(), "--to", out.string()};
}

// Both commands must tell whether OUT is the store by the file it leads to, not by its name, and
// must refuse whatever else exists there. Each row sets up one such OUT and checks that no file
// has changed.
TEST(store_salvage_and_drop, refuse_to_write_anywhere_but_a_new_file) {
  struct row {
    std::string_view label;
    std::string_view out;                  // relative to the test directory
    // A plain function pointer is enough because the lambdas capture nothing. It is called after
    // posts.json is written, as a hard link needs its file to exist.
    void (*prepare)(const temp_dir& dir);  // makes OUT what the row is about
    std::string_view message;
  };
  const row rows[] = {
      {"OUT is the store", "posts.json", [](const temp_dir&) {}, "is the store itself"},
      {"OUT is the store by another name", "sub/../posts.json",
       [](const temp_dir& dir) { std::filesystem::create_directory(dir / "sub"); }, "is the store itself"},
      {"OUT is a hard link to the store", "link.json",
       [](const temp_dir& dir) { std::filesystem::create_hard_link(dir / "posts.json", dir / "link.json"); },
       "is the store itself"},
      {"OUT is a symbolic link to the store", "link.json",
       [](const temp_dir& dir) { std::filesystem::create_symlink(dir / "posts.json", dir / "link.json"); },
       "is the store itself"},
      {"OUT is another file", "old.json", [](const temp_dir& dir) { dir.put("old.json", "keep me\n"); }, "exists"},
      {"OUT is a dangling symbolic link", "link.json",
       [](const temp_dir& dir) { std::filesystem::create_symlink(dir / "target.json", dir / "link.json"); }, "exists"},
      {"OUT's directory is missing", "nowhere/new.json", [](const temp_dir&) {}, "cannot create"},
  };
  // Holds a post with id 1, so that drop fails because of OUT and not because of an absent id.
  const std::string text = good_object + "\n" + bad_no_id + "\n";
  for (const auto command : {"salvage", "drop"}) {
   for (const auto& r : rows) {
    SCOPED_TRACE(std::string(command) + ": " + std::string(r.label));
    temp_dir dir;
    dir.put("posts.json", text);
    r.prepare(dir);
    // Read after prepare has run, so that the row with another file compares its own text before
    // and after the refusal.
    const auto before_old = dir.read("old.json");

    const auto result = run_cli(copy_command(command, dir / "posts.json", dir / r.out));
    EXPECT_EQ(result.status, status_failed);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir.read("posts.json"), text);
    EXPECT_EQ(dir.read("old.json"), before_old);
    // A dangling link leads to nothing, yet opening it to create a file would make the target. The
    // link itself has to count as existing.
    EXPECT_FALSE(std::filesystem::exists(dir / "target.json"));
   }
  }
}

TEST(store_salvage_and_drop, give_the_copy_the_permissions_and_owner_of_the_store) {
  for (const auto command : {"salvage", "drop"}) {
    SCOPED_TRACE(command);
    temp_dir dir;
    dir.put("posts.json", good_object + "\n" + good_array + "\n");
    // chmod sets the exact mode, free of the umask. 0640 differs from the 0644 that a new file
    // gets under the common umask 022, so a copy with default permissions would be noticed.
    ASSERT_EQ(::chmod((dir / "posts.json").c_str(), 0640), 0);
    // Giving a file to another user takes privileges, so the owner is tested when running as root
    // and the permissions in any case.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
      // User and group differ, so that a copy with the two swapped does not pass.
      ASSERT_EQ(::chown((dir / "posts.json").c_str(), 4321, 4322), 0);
    }

    const auto result = run_cli(copy_command(command, dir / "posts.json", dir / "new.json"));
    ASSERT_EQ(result.status, status_clean) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new.json").c_str(), &info), 0);
    // The mask removes the file type from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (as_root) {
      EXPECT_EQ(info.st_uid, 4321u);
      EXPECT_EQ(info.st_gid, 4322u);
    }
  }
}

TEST(store_tool, files_that_cannot_be_read_fail_every_command_and_create_nothing) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "a_directory");
  // Two ways to fail: a missing file cannot be opened, while a directory can be opened for reading
  // on Linux and fails when it is read. Both must end in the same message.
  for (const std::string_view name : {"missing.json", "a_directory"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"check", path},
             {"stats", path},
             {"salvage", path, (dir / "new.json").string()},
             {"drop", "1", "--from", path, "--to", (dir / "new.json").string()}}) {
      SCOPED_TRACE(args.front());
      const auto result = run_cli(args);
      EXPECT_EQ(result.status, status_failed);
      EXPECT_NE(result.err.find("cannot read"), std::string::npos) << result.err;
      // The failure has to come before any report, and before OUT is created by the two commands
      // that write one.
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(std::filesystem::exists(dir / "new.json"));
    }
  }
}

TEST(store_stats, counts_good_records_and_gives_size_and_dates_in_file_order) {
  struct row {
    std::string_view label;
    std::string text;
    int status;
    std::string_view expected;  // the report after the size line is checked separately
  };
  // In a raw string the escapes reach the file as JSON text. The reader turns them into an ESC
  // byte, "[2J" and one backslash, which is what stats has to make printable.
  const std::string esc_date = R"({"name":"n","crypt":"QUJD","date":"\u001b[2J\\","id":3})";
  // First and last go by place in the file. In the second row the line dated 05/03 is bad and not
  // counted, so the first date is 06/03; the torn last line is passed over in the same way.
  const row rows[] = {
      {"clean", good_object + "\n" + good_reordered + "\n" + good_array + "\n", status_clean,
       "posts: 3\nfirst date: 05/03/2024@14:07:09\nlast date: 07/03/2024@09:30:00\nbad lines: 0\n"},
      {"bad lines are not posts", bad_no_id + "\n" + good_reordered + "\n" + good_array + "\n" + torn, status_bad,
       "posts: 2\nfirst date: 06/03/2024@08:00:00\nlast date: 07/03/2024@09:30:00\nbad lines: 2\n"},
      {"one post", good_array + "\n", status_clean,
       "posts: 1\nfirst date: 07/03/2024@09:30:00\nlast date: 07/03/2024@09:30:00\nbad lines: 0\n"},
      {"empty", "", status_clean, "posts: 0\nfirst date: none\nlast date: none\nbad lines: 0\n"},
      {"only bad lines", torn, status_bad, "posts: 0\nfirst date: none\nlast date: none\nbad lines: 1\n"},
      // A date that came into the file by other means reaches no terminal raw.
      {"control characters in a date", esc_date + "\n", status_clean,
       "posts: 1\nfirst date: \\x1b[2J\\x5c\nlast date: \\x1b[2J\\x5c\nbad lines: 0\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    dir.put("posts.json", r.text);
    const auto result = run_cli({"stats", (dir / "posts.json").string()});
    EXPECT_EQ(result.status, r.status) << result.err;

    // The size differs from row to row, so its line is checked and cut out here. What remains is
    // compared whole, which also catches extra lines.
    std::string out = result.out;
    const std::string size_line = "size: " + std::to_string(r.text.size()) + " bytes\n";
    const auto at = out.find(size_line);
    ASSERT_NE(at, std::string::npos) << out;
    out.erase(at, size_line.size());
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    // Bad lines must bring a message on standard error besides their count in the report; a clean
    // store leaves that stream empty.
    EXPECT_EQ(result.err.empty(), r.status == status_clean) << result.err;
  }
}

TEST(store_tool, command_line) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string_view out;  // a piece of standard output, empty: nothing is printed there
    std::string_view err;  // a piece of standard error, empty: nothing is printed there
  };
  // The failing rows are mistakes in the arguments, with one exception: after "--" the word --help
  // is a path, so check tries to read it, and no file of that name may exist in the working
  // directory. Help wins over the count of arguments, as "salvage a b --help" shows.
  // 18446744073709551616 is one more than the largest 64-bit id and must be refused, not wrapped
  // to 0.
  const row rows[] = {
      {{}, status_failed, "", "no command given"},
      {{"--help"}, status_clean, "Usage: tolvek-store COMMAND", ""},
      {{"-h"}, status_clean, "Usage: tolvek-store COMMAND", ""},
      {{"check", "--help"}, status_clean, "Usage: tolvek-store check [--strict] [PATH]", ""},
      {{"stats", "-h"}, status_clean, "Usage: tolvek-store stats [PATH]", ""},
      {{"salvage", "--help"}, status_clean, "Usage: tolvek-store salvage PATH OUT", ""},
      {{"salvage", "a", "b", "--help"}, status_clean, "Usage: tolvek-store salvage PATH OUT", ""},
      {{"repair"}, status_failed, "", "unknown command repair"},
      {{"check", "a", "b"}, status_failed, "", "too many arguments"},
      {{"salvage", "a"}, status_failed, "", "too few arguments"},
      {{"salvage"}, status_failed, "", "too few arguments"},
      {{"stats", "--verbose"}, status_failed, "", "unknown option --verbose"},
      {{"check", "--", "--help"}, status_failed, "", "cannot read --help"},
      {{"check", "--strict", "--help"}, status_clean, "Usage: tolvek-store check [--strict] [PATH]", ""},
      {{"stats", "--strict"}, status_failed, "", "unknown option --strict"},
      {{"salvage", "a", "--to", "b"}, status_failed, "", "unknown option --to"},
      {{"drop", "--help"}, status_clean, "Usage: tolvek-store drop ID... (--to OUT | --in-place)", ""},
      {{"drop"}, status_failed, "", "no post id given"},
      {{"drop", "--to", "out"}, status_failed, "", "no post id given"},
      {{"drop", "1"}, status_failed, "", "--to OUT or --in-place is missing"},
      {{"drop", "1", "--to", "a", "--in-place"}, status_failed, "", "give --to OUT or --in-place, not both"},
      {{"salvage", "--in-place", "a", "b"}, status_failed, "", "too many arguments"},
      {{"salvage", "--in-place", "--help"}, status_clean, "tolvek-store salvage --in-place [PATH]", ""},
      {{"check", "--in-place"}, status_failed, "", "unknown option --in-place"},
      {{"prune", "--help"}, status_clean, "Usage: tolvek-store prune --before DATE", ""},
      {{"prune", "--in-place"}, status_failed, "", "--before DATE is missing"},
      {{"prune", "--before", "2024-01-01"}, status_failed, "", "--to OUT or --in-place is missing"},
      {{"prune", "--before"}, status_failed, "", "--before needs a date"},
      {{"prune", "--before", "2024-01-01", "--before", "2024-01-02", "--in-place"}, status_failed, "",
       "--before given twice"},
      {{"prune", "--before", "2024-01-01", "--in-place", "extra"}, status_failed, "", "too many arguments"},
      {{"prune", "--before", "01/01/2024", "--in-place"}, status_failed, "", "not a date: 01/01/2024"},
      {{"prune", "--before", "2023-02-29", "--in-place"}, status_failed, "", "not a date: 2023-02-29"},
      {{"prune", "--before", "2024-01-01T24:00:00", "--in-place"}, status_failed, "", "not a date"},
      {{"prune", "--before", "2024-01-01 10:00:00", "--in-place"}, status_failed, "", "not a date"},
      {{"drop", "1", "--before", "2024-01-01", "--in-place"}, status_failed, "", "unknown option --before"},
      {{"heal", "--help"}, status_clean, "Usage: tolvek-store heal [--no-wait] [PATH]", ""},
      {{"heal", "a", "b"}, status_failed, "", "too many arguments"},
      {{"heal", "--in-place"}, status_failed, "", "unknown option --in-place"},
      {{"drop", "1", "--to"}, status_failed, "", "--to needs a file name"},
      {{"drop", "1", "--to", "a", "--to", "b"}, status_failed, "", "--to given twice"},
      {{"drop", "1", "--to", "a", "--from"}, status_failed, "", "--from needs a file name"},
      {{"drop", "x1", "--to", "out"}, status_failed, "", "not a post id: x1"},
      {{"drop", "+1", "--to", "out"}, status_failed, "", "not a post id: +1"},
      {{"drop", "1 ", "--to", "out"}, status_failed, "", "not a post id: 1 "},
      {{"drop", "18446744073709551616", "--to", "out"}, status_failed, "", "not a post id: 18446744073709551616"},
      {{"drop", "-1", "--to", "out"}, status_failed, "", "unknown option -1"},
  };
  for (const auto& r : rows) {
    // The row without any arguments has no front element to name.
    SCOPED_TRACE(r.args.empty() ? std::string("(none)") : r.args.front() + " ...");
    const auto result = run_cli(r.args);
    EXPECT_EQ(result.status, r.status);
    // An empty piece needs its own branch: searching for it would succeed in any output.
    if (r.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(r.out), std::string::npos) << result.out;
    }
    if (r.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(r.err), std::string::npos) << result.err;
    }
  }
}

/// A good line holding `crypt`; its name is the one the tool must never print.
std::string line_with(std::string_view crypt, std::uint64_t id = 7, std::string_view date = "08/03/2024@10:00:00") {
  // The crypt text goes in as it is, without JSON escaping. A caller can thus pass an escape such
  // as \n for the reader to decode, but has to keep the text valid inside a JSON string.
  return R"({"name":"Secret-Name-Zq","crypt":")" + std::string(crypt) + R"(","date":")" + std::string(date) +
         R"(","id":)" + std::to_string(id) + "}";
}

// A crypt text must be base64 that decodes to a whole number of 16-byte blocks, at least one. Each
// row puts one text between two good lines and follows the warning through check, check --strict,
// the service's reader and salvage.
TEST(store_check, warns_of_crypt_texts_that_no_password_can_decrypt) {
  const std::string sealed = cipher::encrypt("a post", "password");  // one block, ends in "=="
  // Shows that decryption accepts the text without its "==", which is why the row without padding
  // expects no warning.
  ASSERT_TRUE(cipher::decrypt(sealed.substr(0, sealed.size() - 2), "password").has_value());
  struct row {
    std::string_view label;
    std::string crypt;  // as it stands in the JSON line
    bool warned;
  };
  // The leftover bits, worked out: 22 characters carry 132 bits and 16 bytes take 128, so the last
  // 4 bits must be zero. "w" is 48 or 110000 and fits; "x" is 49 or 110001 and does not. With 21
  // characters the last one stands alone and carries 6 bits, less than a byte.
  const row rows[] = {
      {"what encrypt writes", sealed, false},
      {"the same without its padding, as the decoder allows", sealed.substr(0, sealed.size() - 2), false},
      {"three blocks", "5Ka+D/QG4PSh6ASU2l8Zr9WZS3HRmgnnSPulW8ELuJepva8nVfL6aJlxk5aogMlZ", false},
      {"empty", "", true},
      {"3 bytes", "QUJD", true},
      {"15 bytes", "QUJDREVGR0hJSktMTU5P", true},
      {"17 bytes", "AAECAwQFBgcICQoLDA0ODxA=", true},
      {"a space inside", "B3LNVMOok7cZ Pr3zAZ3u+w==", true},
      {"an escaped line feed inside", R"(B3LNVMOok7cZ\nPr3zAZ3u+w==)", true},
      {"the URL-safe alphabet", "B3LNVMOok7cZPr3zAZ3u-w==", true},
      {"leftover bits that are not zero", "B3LNVMOok7cZPr3zAZ3u+x==", true},
      {"= before the end", "B3LN=MOok7cZPr3zAZ3u+w==", true},
      {"three =", "B3LNVMOok7cZPr3zAZ3u+w===", true},
      {"a length leaving remainder 1", "B3LNVMOok7cZPr3zAZ3u+", true},
      {"a byte beyond ASCII", "B3LNVMOok7cZPr3zAZ3u+w\u00e9=", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    const std::string middle = line_with(r.crypt);
    dir.put("posts.json", good_object + "\n" + middle + "\n" + good_array + "\n");
    const std::string path = (dir / "posts.json").string();

    const auto result = run_cli({"check", path});
    // Without --strict a warning does not change the status; the second run below, with the
    // option, is where it does.
    EXPECT_EQ(result.status, status_clean) << result.out;
    EXPECT_EQ(result.err, "");
    const auto reported = fault_lines(result.out, "line ");
    ASSERT_EQ(reported.size(), r.warned ? 1u : 0u) << result.out;
    if (r.warned) {
      const std::string prefix = "line 2, byte " + std::to_string(good_object.size() + 1) + ": warning: ";
      EXPECT_TRUE(reported[0].starts_with(prefix)) << reported[0];
      EXPECT_NE(reported[0].find("no password can decrypt"), std::string::npos) << reported[0];
    }
    EXPECT_NE(result.out.find(r.warned ? "3 lines, 3 good, 0 bad, 1 warning: " : "3 lines, 3 good, 0 bad: clean"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
    EXPECT_EQ(run_cli({"check", "--strict", path}).status, r.warned ? status_warned : status_clean);

    // A warning is no fault: the service loads the store and salvage keeps the line.
    EXPECT_TRUE(store::get_all_posts(dir / "posts.json").has_value());
    ASSERT_EQ(run_cli({"salvage", path, (dir / "new.json").string()}).status, status_clean);
    // Equal byte for byte, as no line is left out and every line already ends in LF.
    EXPECT_EQ(dir.read("new.json"), dir.read("posts.json"));
  }
}

// The made-up stores of the benchmarks and of gen_store stand for what the
// service writes, so check finds nothing in them, not even a warning: every
// crypt text has the form that encrypt gives, padding bits included.
TEST(store_check, finds_nothing_to_warn_of_in_made_up_stores) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    temp_dir dir;
    dir.put("posts.json", store::sample_store(3000, seed));
    const std::string path = (dir / "posts.json").string();
    const auto result = run_cli({"check", "--strict", path});
    // The failure message is cut to 400 characters, since a report on 3000 lines could be very
    // long.
    EXPECT_EQ(result.status, status_clean) << result.out.substr(0, 400);
    EXPECT_EQ(fault_lines(result.out, "line ").size(), 0u);
    EXPECT_NE(result.out.find("3000 lines, 3000 good, 0 bad: clean"), std::string::npos) << result.out.substr(0, 400);
  }
}

// One file with a good line, two that are merely warned of and two bad ones, mixed so that reports
// sorted by kind instead of by line would fail.
TEST(store_check, lists_warnings_and_faults_in_file_order_and_bad_lines_decide_the_status) {
  temp_dir dir;
  const std::string lines[] = {line_with("QUJD"), bad_no_id, good_object, line_with(""), torn};
  std::string text;
  std::vector<std::size_t> offsets;
  for (const auto& line : lines) {
    // Taken before the line is appended, so it is the offset of the line's first byte.
    offsets.push_back(text.size());
    text += line + "\n";
  }
  text.pop_back();  // the torn line ends the file
  dir.put("posts.json", text);
  const std::string path = (dir / "posts.json").string();

  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "plain");
    const auto result = strict ? run_cli({"check", "--strict", path}) : run_cli({"check", path});
    // The same with and without --strict: bad lines outweigh warnings.
    EXPECT_EQ(result.status, status_bad);
    const auto reported = fault_lines(result.out, "line ");
    const std::vector<std::string> prefixes = {
        "line 1, byte 0: warning: the crypt text decodes to 3 bytes",
        "line 2, byte " + std::to_string(offsets[1]) + ": missing field `id`",
        "line 4, byte " + std::to_string(offsets[3]) + ": warning: the crypt text decodes to 0 bytes",
        "line 5, byte " + std::to_string(offsets[4]) + ": ",
    };
    ASSERT_EQ(reported.size(), prefixes.size()) << result.out;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      EXPECT_TRUE(reported[i].starts_with(prefixes[i])) << reported[i] << "\nwanted " << prefixes[i];
    }
    EXPECT_NE(reported.back().find("ends inside this line"), std::string::npos) << reported.back();
    EXPECT_NE(result.out.find("5 lines, 3 good, 2 bad, 2 warnings: the service cannot load"), std::string::npos)
        << result.out;
  }

  // Warnings alone on a store whose last line lacks its line feed: the missing
  // line feed is what makes it bad.
  dir.put("unended.json", line_with("QUJD"));
  const auto unended = run_cli({"check", "--strict", (dir / "unended.json").string()});
  EXPECT_EQ(unended.status, status_bad);
  // One report for the crypt text and one for the missing line feed, both about the single line.
  EXPECT_EQ(fault_lines(unended.out, "line ").size(), 2u) << unended.out;
}

// Four posts with ids 11, 22, 11 and 33 (the id 11 twice, as random ids may
// repeat), in the forms of line the reader takes.
const std::string post_11 = line_with("B3LNVMOok7cZPr3zAZ3u+w==", 11, "01/02/2025@10:00:01");
// The nested member x has an id as well. Dropping 99 must find no post, and dropping 22 must find
// this one in spite of the order and the spaces.
const std::string post_22 =
    R"({"crypt":"RuNQ6VFWqSjhTxete6FF4iysMKURMRM3cK9vSkKtvuo=", "id" : 22,"date":"01/02/2025@10:00:02","name":"Secret-Name-Zq","x":{"id":99}})";
// Has the id of post_11 but another date and the array form, so the two can be told apart in the
// list of dropped lines.
const std::string post_11_again = R"(["Secret-Name-Zq","B3LNVMOok7cZPr3zAZ3u+w==","01/02/2025@10:00:03",11])";
const std::string post_33 = line_with("B3LNVMOok7cZPr3zAZ3u+w==", 33, "01/02/2025@10:00:04");
const std::string post_max = line_with("B3LNVMOok7cZPr3zAZ3u+w==", 18446744073709551615u, "01/02/2025@10:00:05");

/// The record of one good line, read by the service's reader.
store::EncryptedPost record_of(std::string_view line) {
  // Gives the store's scanner a single line without its ending and copies the record out in the
  // callback. A line the reader refuses fails the test and returns a default post.
  store::EncryptedPost post;
  store::scan_lines(line, [&](std::size_t, std::size_t, const std::expected<store::post_view, std::string>& record) {
    EXPECT_TRUE(record.has_value()) << line;
    if (record) post = record->to_post();
  });
  return post;
}

// The label inside `store` stays empty, as this one is used. Ids are text so that a row can spell
// one as "022". Dropped lines and store.bad must not overlap: the test skips bad lines before it
// looks at the dropped ones.
struct drop_case {
  std::string_view label;
  store_case store;
  std::vector<std::string> ids;  // as given on the command line
  std::set<std::size_t> dropped;  // 1-based numbers of the lines taken down
};

// g++ 12 at -O2 takes the std::set members of the initializer list's
// temporaries below for maybe uninitialized where they are destroyed, a false
// positive on elements that are all built; it points at the function's closing
// brace, so the suppression spans the function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const std::vector<drop_case>& drop_cases() {
  static const std::vector<drop_case> cases = {
      {"id of the first line", {"", {post_11, post_22, post_33}, {}}, {"11"}, {1}},
      {"id of the middle line", {"", {post_11, post_22, post_33}, {}}, {"22"}, {2}},
      {"id of the last line", {"", {post_11, post_22, post_33}, {}}, {"33"}, {3}},
      {"id of several lines", {"", {post_11, post_22, post_11_again, post_33}, {}}, {"11"}, {1, 3}},
      {"several ids, in any order", {"", {post_11, post_22, post_11_again, post_33}, {}}, {"33", "11"}, {1, 3, 4}},
      {"the same id twice, once with a leading zero", {"", {post_11, post_22, post_33}, {}}, {"22", "022"}, {2}},
      {"every line", {"", {post_11, post_22}, {}}, {"11", "22"}, {1, 2}},
      {"the largest id", {"", {post_11, post_max}, {}}, {"18446744073709551615"}, {2}},
      {"CR LF endings", {"", {post_11, post_22, post_33}, {}, "\r\n"}, {"22"}, {2}},
      {"last line without line feed", {"", {post_11, post_22, post_33}, {}, "\n", false}, {"11"}, {1}},
      {"bad lines are left out as by salvage", {"", {post_11, bad_no_id, post_22, torn}, {2, 4}, "\n", false}, {"22"}, {3}},
  };
  return cases;
}
#pragma GCC diagnostic pop

// Works out the kept text, the list of dropped lines and both sets of ids from the case in one
// pass, then holds the new file and the report against them and looks each id up in the new store.
TEST(store_drop, writes_the_store_without_every_line_of_the_ids_and_lists_them) {
  for (const auto& c : drop_cases()) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    const std::string text = c.store.text();
    dir.put("posts.json", text);
    std::vector<std::string> args = {"drop"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    args.insert(args.end(), {"--from", (dir / "posts.json").string(), "--to", (dir / "new.json").string()});

    const auto result = run_cli(args);
    EXPECT_EQ(result.status, status_clean) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.read("posts.json"), text);

    std::string kept;
    std::vector<std::string> listed;
    std::set<std::uint64_t> kept_ids;
    std::set<std::uint64_t> dropped_ids;
    for (std::size_t line = 1; line <= c.store.lines.size(); ++line) {
      // Bad lines appear neither in the copy nor among the dropped; the report names them as left
      // out.
      if (c.store.bad.contains(line)) continue;
      const auto post = record_of(c.store.lines[line - 1]);
      if (!c.dropped.contains(line)) {
        kept += c.store.lines[line - 1] + "\n";
        kept_ids.insert(post.id);
        continue;
      }
      dropped_ids.insert(post.id);
      listed.push_back("dropped line " + std::to_string(line) + ", byte " + std::to_string(c.store.offset_of(line)) +
                       ": id " + std::to_string(post.id) + ", date " + post.date);
    }
    EXPECT_EQ(dir.read("new.json"), kept);
    EXPECT_EQ(fault_lines(result.out, "dropped line "), listed) << result.out;
    EXPECT_EQ(fault_lines(result.out, "left out line ").size(), c.store.bad.size()) << result.out;
    EXPECT_NE(result.out.find(std::to_string(c.dropped.size()) + " dropped, " + std::to_string(c.store.bad.size()) +
                              " left out"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
    // The beginning of a crypt text used by several posts: the report may give id and date, but
    // not the content.
    EXPECT_EQ(result.out.find("B3LNVMOok7cZ"), std::string::npos) << result.out;

    // The service finds none of the posts taken down in the new store, and every other one.
    ASSERT_FALSE(dropped_ids.empty());
    for (const auto id : dropped_ids) {
      // Two layers: the outer one says whether the store could be read, the inner one whether it
      // has the post. An unreadable store must not pass for one without the post.
      const auto found = store::find_post(id, dir / "new.json");
      ASSERT_TRUE(found.has_value()) << found.error().description;
      EXPECT_FALSE(found->has_value()) << id;
    }
    for (const auto id : kept_ids) {
      const auto found = store::find_post(id, dir / "new.json");
      ASSERT_TRUE(found.has_value()) << found.error().description;
      EXPECT_TRUE(found->has_value()) << id;
    }
    EXPECT_EQ(run_cli({"check", (dir / "new.json").string()}).status, status_clean);
  }
}

// Drop is all or nothing: with ids 11 and 44, where 44 is absent, post 11 must stay too and no
// file may appear.
TEST(store_drop, writes_nothing_unless_every_id_is_in_the_store) {
  struct row {
    std::string_view label;
    std::vector<std::string> ids;
    std::vector<std::string_view> missing;  // the ids the error names
  };
  const row rows[] = {
      {"an id that no line has", {"44"}, {"44"}},
      {"one of two ids", {"11", "44"}, {"44"}},
      {"two of three ids", {"55", "11", "44"}, {"44", "55"}},
      // The id inside another member of post 22 is no post id.
      {"an id that only a nested member has", {"99"}, {"99"}},
      // The bad line holds no id the tool can read.
      {"an id only in a bad line", {"5"}, {"5"}},
  };
  const std::string text = post_11 + "\n" + post_22 + "\n" + bad_quoted_id + "\n" + post_33 + "\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    dir.put("posts.json", text);
    std::vector<std::string> args = {"drop"};
    args.insert(args.end(), r.ids.begin(), r.ids.end());
    args.insert(args.end(), {"--from", (dir / "posts.json").string(), "--to", (dir / "new.json").string()});

    const auto result = run_cli(args);
    EXPECT_EQ(result.status, status_failed);
    EXPECT_EQ(result.out, "");
    for (const auto id : r.missing) {
      EXPECT_NE(result.err.find("no post with id " + std::string(id) + " in "), std::string::npos) << result.err;
    }
    // The count makes sure that ids which were found are not named as missing.
    EXPECT_EQ(fault_lines(result.err, "tolvek-store: no post with id ").size(), r.missing.size()) << result.err;
    EXPECT_NE(result.err.find("nothing written"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.json"));
    EXPECT_EQ(dir.read("posts.json"), text);
  }
}

// The service's date form and prune's DATE, with the days of the calendar that
// exist and those that do not; an earlier time is always the smaller number.
TEST(store_dates, read_the_service_form_and_the_given_form_as_the_same_wall_time) {
  // Each row gives one moment in both notations, and the two parsers must agree on whether it
  // exists and on its value.
  struct row {
    std::string_view stored;  // DD/MM/YYYY@HH:MM:SS
    std::string_view given;   // YYYY-MM-DDTHH:MM:SS
    bool valid;
  };
  // The rows cover the leap year rule: 2024 has a 29 February, 2023 has none, 1900 has none as a
  // century, and 2000 has one because 400 divides it. Second 60 is accepted and 61 is not; hour 24
  // is refused. Every field needs all its digits, and nothing may follow the seconds.
  const row rows[] = {
      {"05/03/2024@14:07:09", "2024-03-05T14:07:09", true},
      {"29/02/2024@00:00:00", "2024-02-29T00:00:00", true},
      {"29/02/2000@23:59:59", "2000-02-29T23:59:59", true},
      {"31/12/9999@23:59:60", "9999-12-31T23:59:60", true},
      {"01/01/0000@00:00:00", "0000-01-01T00:00:00", true},
      {"29/02/2023@10:00:00", "2023-02-29T10:00:00", false},
      {"29/02/1900@10:00:00", "1900-02-29T10:00:00", false},
      {"31/04/2024@10:00:00", "2024-04-31T10:00:00", false},
      {"00/01/2024@10:00:00", "2024-01-00T10:00:00", false},
      {"01/13/2024@10:00:00", "2024-13-01T10:00:00", false},
      {"01/01/2024@24:00:00", "2024-01-01T24:00:00", false},
      {"01/01/2024@10:60:00", "2024-01-01T10:60:00", false},
      {"01/01/2024@10:00:61", "2024-01-01T10:00:61", false},
      {"1/01/2024@10:00:00", "2024-1-01T10:00:00", false},
      {"01/01/2024 10:00:00", "2024-01-01 10:00:00", false},
      {"01/01/2024@10:00:0x", "2024-01-01T10:00:0x", false},
      {"01/01/2024@10:00:00Z", "2024-01-01T10:00:00Z", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    const auto stored = stored_time(r.stored);
    const auto given = given_time(r.given);
    EXPECT_EQ(stored.has_value(), r.valid);
    EXPECT_EQ(given.has_value(), r.valid);
    if (r.valid) {
      EXPECT_EQ(stored, given);
    }
  }
  // A date without a time means the start of that day.
  EXPECT_EQ(given_time("2024-03-05"), given_time("2024-03-05T00:00:00"));
  EXPECT_FALSE(given_time("05/03/2024"));
  // Order: each field outweighs every field after it.
  EXPECT_LT(*stored_time("31/12/2023@23:59:59"), *stored_time("01/01/2024@00:00:00"));
  // Compared as text these two would come out the other way round, since "31" sorts after "01";
  // the month has to count before the day.
  EXPECT_LT(*stored_time("31/01/2024@23:59:59"), *stored_time("01/02/2024@00:00:00"));
  EXPECT_LT(*stored_time("05/03/2024@09:59:59"), *stored_time("05/03/2024@10:00:00"));
  EXPECT_LT(*stored_time("05/03/2024@10:00:59"), *stored_time("05/03/2024@10:01:00"));
}

TEST(printable, escapes_every_byte_outside_printable_ascii) {
  EXPECT_EQ(printable("05/03/2024@14:07:09 ok"), "05/03/2024@14:07:09 ok");
  // The length is given because the text ends in a NUL, which would otherwise be lost. The
  // backslash is escaped as well, so an escape in the output cannot be mistaken for text that was
  // in the input.
  EXPECT_EQ(printable(std::string_view("\x1b[2J\n\r\t\x7f\\\0", 10)), "\\x1b[2J\\x0a\\x0d\\x09\\x7f\\x5c\\x00");
  // Works on bytes, not characters: one letter of two UTF-8 bytes becomes two escapes.
  EXPECT_EQ(printable("\xC3\xA9"), "\\xc3\\xa9");
}

}  // namespace
}  // namespace tolvek::store_cli
