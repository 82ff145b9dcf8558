#include "tools/store_cli.hpp"

#include "store/store.hpp"
#include "temp_dir.hpp"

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

using testing::temp_dir;

struct cli_result {
  int status = -1;
  std::string out;
  std::string err;
};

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

const std::string good_object = R"({"name":"ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":1})";
const std::string good_reordered =
    R"({"crypt":"REVG","id":18446744073709551615, "date" : "06/03/2024@08:00:00","name":"b\"o\\b\n","extra":[1,{"x":null}]})";
const std::string good_array = R"(["cy","R0hJ","07/03/2024@09:30:00",0])";
const std::string bad_no_id = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09"})";
const std::string bad_quoted_id = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09","id":"5"})";
const std::string bad_twice_name =
    R"({"name":"Secret-Name-Zq","name":"x","crypt":"QUJD","date":"05/03/2024@14:07:09","id":5})";
// What a write cut off by a failure leaves: the front half of a line, no line feed.
const std::string torn = R"({"name":"Secret-Name-Zq","crypt":"QUJDREVGR0hJ","da)";
const std::string bad_utf8 = "{\"name\":\"Secret-Name-Zq\xff\",\"crypt\":\"QUJD\",\"date\":\"05/03/2024@14:07:09\",\"id\":2}";
const std::string bom_object = "\xEF\xBB\xBF" + std::string(R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"d","id":1})");

struct store_case {
  std::string_view label;
  std::vector<std::string> lines;  // without their endings
  std::set<std::size_t> bad;       // 1-based numbers of the lines the service refuses
  std::string_view eol = "\n";
  bool final_eol = true;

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
      if (!bad.contains(i + 1)) kept += lines[i] + "\n";
    }
    return kept;
  }
  [[nodiscard]] bool service_loads() const { return bad.empty(); }
  [[nodiscard]] int check_status() const {
    return bad.empty() && (final_eol || lines.empty()) ? status_clean : status_bad;
  }
};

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
    const bool lf_note = c.bad.empty() && c.check_status() == status_bad;
    ASSERT_EQ(reported.size(), expected_prefixes.size() + (lf_note ? 1 : 0)) << result.out;
    for (std::size_t i = 0; i < expected_prefixes.size(); ++i) {
      EXPECT_TRUE(reported[i].starts_with(expected_prefixes[i])) << reported[i] << "\nwanted " << expected_prefixes[i];
      EXPECT_GT(reported[i].size(), expected_prefixes[i].size()) << "no fault given";
    }
    if (lf_note) {
      EXPECT_NE(reported.back().find("no line feed at the end"), std::string::npos) << reported.back();
    }
    if (!c.final_eol && !c.bad.empty()) {
      EXPECT_NE(reported.back().find("ends inside this line"), std::string::npos) << reported.back();
    }

    const std::string summary = std::to_string(c.lines.size()) + (c.lines.size() == 1 ? " line, " : " lines, ") +
                                std::to_string(c.lines.size() - c.bad.size()) + " good, " +
                                std::to_string(c.bad.size()) + " bad";
    EXPECT_NE(result.out.find(summary), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;

    // The checker follows the service's reader: the store loads exactly when no
    // line is bad. The file is dated back first: the service leaves out a cut-off
    // last line changed a moment ago, since that may be an append under way.
    struct timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 10;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "posts.json").c_str(), times, 0), 0);
    EXPECT_EQ(store::get_all_posts(dir / "posts.json").has_value(), c.service_loads());
  }
}

TEST(store_salvage, writes_exactly_the_good_lines_and_leaves_the_store_alone) {
  for (const auto& c : store_cases()) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    const std::string text = c.text();
    dir.put("posts.json", text);

    const auto result = run_cli({"salvage", (dir / "posts.json").string(), (dir / "new.json").string()});
    EXPECT_EQ(result.status, status_clean) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.read("new.json"), c.kept());
    EXPECT_EQ(dir.read("posts.json"), text);
    EXPECT_EQ(fault_lines(result.out, "left out line ").size(), c.bad.size()) << result.out;
    EXPECT_NE(result.out.find(std::to_string(c.bad.size()) + " left out"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;

    const auto loaded = store::get_all_posts(dir / "new.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().description;
    EXPECT_EQ(loaded->records.size(), c.lines.size() - c.bad.size());
    EXPECT_EQ(run_cli({"check", (dir / "new.json").string()}).status, status_clean);
  }
}

TEST(store_salvage, keeps_the_records_of_the_good_lines_in_order) {
  temp_dir dir;
  dir.put("posts.json", good_object + "\n" + torn + "\n" + good_reordered + "\r\n" + good_array);
  dir.put("only_good.json", good_object + "\n" + good_reordered + "\n" + good_array + "\n");

  ASSERT_EQ(run_cli({"salvage", (dir / "posts.json").string(), (dir / "new.json").string()}).status, status_clean);
  const auto salvaged = store::get_all_posts(dir / "new.json");
  const auto expected = store::get_all_posts(dir / "only_good.json");
  ASSERT_TRUE(salvaged.has_value());
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->records.size(), 3u);
  EXPECT_EQ(salvaged->records, expected->records);
  EXPECT_EQ(salvaged->table, expected->table);
}

TEST(store_salvage, refuses_to_write_anywhere_but_a_new_file) {
  struct row {
    std::string_view label;
    std::string_view out;                  // relative to the test directory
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
  const std::string text = good_object + "\n" + bad_no_id + "\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    dir.put("posts.json", text);
    r.prepare(dir);
    const auto before_old = dir.read("old.json");

    const auto result = run_cli({"salvage", (dir / "posts.json").string(), (dir / r.out).string()});
    EXPECT_EQ(result.status, status_failed);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir.read("posts.json"), text);
    EXPECT_EQ(dir.read("old.json"), before_old);
    EXPECT_FALSE(std::filesystem::exists(dir / "target.json"));
  }
}

TEST(store_salvage, gives_the_copy_the_permissions_and_owner_of_the_store) {
  temp_dir dir;
  dir.put("posts.json", good_object + "\n");
  ASSERT_EQ(::chmod((dir / "posts.json").c_str(), 0640), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((dir / "posts.json").c_str(), 4321, 4322), 0);
  }

  const auto result = run_cli({"salvage", (dir / "posts.json").string(), (dir / "new.json").string()});
  ASSERT_EQ(result.status, status_clean) << result.err;
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (as_root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
}

TEST(store_tool, files_that_cannot_be_read_fail_every_command_and_create_nothing) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "a_directory");
  for (const std::string_view name : {"missing.json", "a_directory"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"check", path}, {"stats", path}, {"salvage", path, (dir / "new.json").string()}}) {
      SCOPED_TRACE(args.front());
      const auto result = run_cli(args);
      EXPECT_EQ(result.status, status_failed);
      EXPECT_NE(result.err.find("cannot read"), std::string::npos) << result.err;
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
  const std::string esc_date = R"({"name":"n","crypt":"QUJD","date":"\u001b[2J\\","id":3})";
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

    std::string out = result.out;
    const std::string size_line = "size: " + std::to_string(r.text.size()) + " bytes\n";
    const auto at = out.find(size_line);
    ASSERT_NE(at, std::string::npos) << out;
    out.erase(at, size_line.size());
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(result.out.find(secret), std::string::npos);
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
  const row rows[] = {
      {{}, status_failed, "", "no command given"},
      {{"--help"}, status_clean, "Usage: tolvek-store COMMAND", ""},
      {{"-h"}, status_clean, "Usage: tolvek-store COMMAND", ""},
      {{"check", "--help"}, status_clean, "Usage: tolvek-store check [PATH]", ""},
      {{"stats", "-h"}, status_clean, "Usage: tolvek-store stats [PATH]", ""},
      {{"salvage", "--help"}, status_clean, "Usage: tolvek-store salvage PATH OUT", ""},
      {{"salvage", "a", "b", "--help"}, status_clean, "Usage: tolvek-store salvage PATH OUT", ""},
      {{"repair"}, status_failed, "", "unknown command repair"},
      {{"check", "a", "b"}, status_failed, "", "too many arguments"},
      {{"salvage", "a"}, status_failed, "", "too few arguments"},
      {{"salvage"}, status_failed, "", "too few arguments"},
      {{"stats", "--verbose"}, status_failed, "", "unknown option --verbose"},
      {{"check", "--", "--help"}, status_failed, "", "cannot read --help"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.empty() ? std::string("(none)") : r.args.front() + " ...");
    const auto result = run_cli(r.args);
    EXPECT_EQ(result.status, r.status);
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

TEST(printable, escapes_every_byte_outside_printable_ascii) {
  EXPECT_EQ(printable("05/03/2024@14:07:09 ok"), "05/03/2024@14:07:09 ok");
  EXPECT_EQ(printable(std::string_view("\x1b[2J\n\r\t\x7f\\\0", 10)), "\\x1b[2J\\x0a\\x0d\\x09\\x7f\\x5c\\x00");
  EXPECT_EQ(printable("\xC3\xA9"), "\\xc3\\xa9");
}

}  // namespace
}  // namespace tolvek::store_cli
