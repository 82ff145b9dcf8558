// Runs the built tolvek-store binary: default path, exit statuses and output as
// an operator's script sees them.
#include "support/temp_dir.hpp"

#include "store/detail/whole_reads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::temp_dir;

// The defaults stand for a run that did not exit normally: -1 matches no status the tool returns,
// so a status check after such a run fails too.
struct process_result {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the tool in `cwd` with its output captured in files of `dir`; calls
/// `while_running`, if given, over and over until the tool has ended.
process_result run_tool(const temp_dir& dir, const std::filesystem::path& cwd, std::vector<std::string> args,
                        const std::function<void()>& while_running = {}) {
  const auto out_path = dir / "tool.stdout";
  const auto err_path = dir / "tool.stderr";
  // The program path goes in before argv is built, because inserting into args later would move
  // the strings that argv points into.
  args.insert(args.begin(), TOLVEK_STORE_BINARY);
  std::vector<char*> argv;
  // argv borrows the buffers of args, which is why args is taken by value and left alone from here
  // until execv. The null pointer after the loop is the end mark execv requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // The child makes only plain system calls, with paths and argv built before the fork. It ends
  // with _exit so that the test program's buffered output and exit handlers do not run a second
  // time. Status 127 lies outside the tool's own 0 to 3, so a failed start cannot pass for an
  // answer of the tool.
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both files are opened before chdir, so a relative `dir` would still resolve against the
    // test's own directory.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  process_result result;
  int wait_status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is running, so the callback runs between
  // polls. A tool that has ended by the first poll gets no callback at all.
  if (pid > 0 && while_running) {
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) while_running();
  } else if (pid > 0) {
    ::waitpid(pid, &wait_status, 0);
  }
  // A child killed by a signal lands here as well, and the result keeps status -1 and empty texts.
  if (pid < 0 || !WIFEXITED(wait_status)) {
    ADD_FAILURE() << "tolvek-store did not run to its end";
    return result;
  }
  result.status = WEXITSTATUS(wait_status);
  // Read only after the child has ended, so the captured text is complete. O_TRUNC in the child
  // lets several runs share one `dir` without seeing each other's output.
  result.out = dir.read("tool.stdout");
  result.err = dir.read("tool.stderr");
  return result;
}

// The crypt text is strict Base64 of 16 bytes, one whole cipher block, so check has neither a
// fault nor a warning for this line.
const std::string good = R"({"name":"ann","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"05/03/2024@14:07:09","id":1})";
// The id -1 is what gets this line refused: the strict test below uses the same line with id 2 and
// expects it to count as good. The odd name is a marker to search for in the output, which must
// never hold a name.
const std::string bad = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09","id":-1})";

/// A piece of a stream's text; an empty piece: the stream holds nothing.
void expect_piece(const std::string& stream, std::string_view piece) {
  // Handled apart because find("") succeeds in every text; without this branch an expected silence
  // would never be checked.
  if (piece.empty()) {
    EXPECT_EQ(stream, "");
  } else {
    EXPECT_NE(stream.find(piece), std::string::npos) << stream << "\nwanted " << piece;
  }
}

// Each row runs check and stats without a path from inside `work`, so the tool has to find the
// store through its relative default. The captured output lies one level higher, outside the
// directory under test.
TEST(tolvek_store_binary, reads_files_posts_json_of_the_working_directory_by_default) {
  struct row {
    std::string_view label;
    std::string store;  // "<none>": no Files directory at all
    int check_status;
    std::string check_out;
    std::string_view check_err;
    std::string_view stats_out;
    std::string_view stats_err;
  };
  const std::string two_bad = good + "\n" + bad + "\n" + good + "\n" + bad;
  // Both commands fail in the same read step, hence one text for both error columns.
  const std::string_view no_store = "tolvek-store: cannot read ./Files/posts.json: No such file or directory\n";
  const row rows[] = {
      {"clean", good + "\n", 0, "./Files/posts.json: 1 line, 1 good, 0 bad: clean", "", "posts: 1\n", ""},
      {"bad middle and last line", two_bad, 1, "line 2, byte " + std::to_string(good.size() + 1) + ": ", "",
       "posts: 2\n", "tolvek-store: ./Files/posts.json has bad lines"},
      {"no store", "<none>", 2, "", no_store, "", no_store},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    // Created even for the row without a store, since otherwise the child's chdir would fail and
    // the run would end with 127 instead of 2.
    std::filesystem::create_directory(dir / "work");
    if (r.store != "<none>") dir.put("work/Files/posts.json", r.store);

    const auto check = run_tool(dir, dir / "work", {"check"});
    EXPECT_EQ(check.status, r.check_status) << check.out << check.err;
    expect_piece(check.out, r.check_out);
    expect_piece(check.err, r.check_err);
    // The report of a bad line may give number, offset and fault but not the name, which stands in
    // the second row's bad lines.
    EXPECT_EQ(check.out.find("Secret-Name-Zq"), std::string::npos) << check.out;

    const auto stats = run_tool(dir, dir / "work", {"stats"});
    // stats shares the status column of check: 0, 1 and 2 mean the same for both as long as no
    // --strict is involved.
    EXPECT_EQ(stats.status, r.check_status) << stats.err;
    expect_piece(stats.out, r.stats_out);
    expect_piece(stats.err, r.stats_err);
  }
}

TEST(tolvek_store_binary, check_warns_of_undecryptable_posts_and_fails_on_them_only_with_strict) {
  temp_dir dir;
  // The service loads this line, but its crypt text decodes to 3 bytes, which is no multiple of
  // 16. That makes it a good line with a warning, not a fault.
  const std::string unreadable = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09","id":2})";
  dir.put("Files/posts.json", good + "\n" + unreadable + "\n");

  const auto check = run_tool(dir, dir.path(), {"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  expect_piece(check.out, "line 2, byte " + std::to_string(good.size() + 1) + ": warning: the crypt text decodes to 3 bytes");
  expect_piece(check.out, "2 lines, 2 good, 0 bad, 1 warning: loads");
  // Warnings are findings, so they go to standard output; standard error stays empty when the file
  // could be read.
  EXPECT_EQ(check.err, "");
  const auto strict = run_tool(dir, dir.path(), {"check", "--strict"});
  EXPECT_EQ(strict.status, 3) << strict.out;
  // --strict changes the exit status alone, from 0 to 3, and not a byte of the report.
  EXPECT_EQ(strict.out, check.out);

  dir.put("Files/posts.json", good + "\n");
  // Without a warning --strict has nothing to act on and the status is 0 again.
  EXPECT_EQ(run_tool(dir, dir.path(), {"check", "--strict"}).status, 0);
}

// Posts 11, 22, 11 again and 33: the id 11 stands on two lines, as random ids may.
const std::string post_11 = R"({"name":"Secret-Name-Zq","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"01/02/2025@10:00:01","id":11})";
// The seconds in the dates, 01 to 04, follow the file order, so a report shows which of the two
// lines with id 11 it means.
const std::string post_22 = R"({"name":"Secret-Name-Zq","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"01/02/2025@10:00:02","id":22})";
const std::string post_11_again =
    R"({"name":"Secret-Name-Zq","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"01/02/2025@10:00:03","id":11})";
const std::string post_33 = R"({"name":"Secret-Name-Zq","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"01/02/2025@10:00:04","id":33})";

// Each row drops some ids, compares the new store byte for byte and the reports in order, then
// swaps the files and asks the service's own reader for the dropped ids.
TEST(tolvek_store_binary, drop_takes_posts_down_into_a_new_store_that_replaces_the_old) {
  struct row {
    std::string_view label;
    std::vector<std::string> ids;
    int status;
    std::string kept;  // the new store; "<missing>": none is written
    std::vector<std::string_view> listed;  // the "dropped line" reports, in order
    std::string_view err;
  };
  const std::string store = post_11 + "\n" + post_22 + "\n" + post_11_again + "\n" + post_33 + "\n";
  // find returns the line's byte offset. The search is unambiguous because no two of the four
  // lines have the same date.
  const auto at = [&](const std::string& line) { return std::to_string(store.find(line)); };
  const std::string dropped_11 = "dropped line 1, byte 0: id 11, date 01/02/2025@10:00:01";
  const std::string dropped_22 = "dropped line 2, byte " + at(post_22) + ": id 22, date 01/02/2025@10:00:02";
  const std::string dropped_11_again = "dropped line 3, byte " + at(post_11_again) + ": id 11, date 01/02/2025@10:00:03";
  const std::string dropped_33 = "dropped line 4, byte " + at(post_33) + ": id 33, date 01/02/2025@10:00:04";
  // Reports come in file order, not argument order: "33", "22" is reported as 22, then 33. One
  // absent id stops the whole run, so "22", "44" writes nothing although 22 is there.
  const row rows[] = {
      {"id of the first and a middle line", {"11"}, 0, post_22 + "\n" + post_33 + "\n", {dropped_11, dropped_11_again}, ""},
      {"id of a middle line", {"22"}, 0, post_11 + "\n" + post_11_again + "\n" + post_33 + "\n", {dropped_22}, ""},
      {"id of the last line", {"33"}, 0, post_11 + "\n" + post_22 + "\n" + post_11_again + "\n", {dropped_33}, ""},
      {"several ids", {"33", "22"}, 0, post_11 + "\n" + post_11_again + "\n", {dropped_22, dropped_33}, ""},
      {"an absent id", {"44"}, 2, "<missing>", {}, "tolvek-store: no post with id 44 in ./Files/posts.json\n"},
      {"an absent id beside a present one", {"22", "44"}, 2, "<missing>", {}, "no post with id 44"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    dir.put("Files/posts.json", store);
    std::vector<std::string> args = {"drop"};
    args.insert(args.end(), r.ids.begin(), r.ids.end());
    args.insert(args.end(), {"--to", "Files/posts.json.new"});

    const auto drop = run_tool(dir, dir.path(), args);
    EXPECT_EQ(drop.status, r.status) << drop.out << drop.err;
    // Holds for the failing rows and the successful ones alike: drop only reads the old store.
    EXPECT_EQ(dir.read("Files/posts.json"), store);
    EXPECT_EQ(dir.read("Files/posts.json.new"), r.kept);
    std::vector<std::string_view> listed;
    // Cuts out each report from its opening words up to the line feed, leaving the closing "wrote"
    // line aside. The views point into drop.out, which outlives the comparison.
    for (std::size_t pos = drop.out.find("dropped line "); pos != std::string::npos;
         pos = drop.out.find("dropped line ", pos + 1)) {
      listed.push_back(std::string_view(drop.out).substr(pos, drop.out.find('\n', pos) - pos));
    }
    EXPECT_EQ(listed, r.listed) << drop.out;
    EXPECT_EQ(drop.out.find("Secret-Name-Zq"), std::string::npos) << drop.out;
    expect_piece(drop.err, r.err);
    // The failing rows wrote no new store, so there is nothing to swap in.
    if (r.status != 0) continue;

    // The swap an operator makes with the service stopped; the service's reader
    // then finds no line of the dropped ids.
    std::filesystem::rename(dir / "Files/posts.json.new", dir / "Files/posts.json");
    EXPECT_EQ(run_tool(dir, dir.path(), {"check"}).status, 0);
    for (const auto& id : r.ids) {
      // The result has two layers: the outer one fails when the store cannot be read, the inner
      // one is empty when no post has the id. The outer must be asserted first, or an unreadable
      // store would be mistaken for an absent post.
      const auto found = store::find_post(std::stoull(id), dir / "Files/posts.json");
      ASSERT_TRUE(found.has_value()) << found.error().description;
      EXPECT_FALSE(found->has_value()) << id;
    }
  }
}

TEST(tolvek_store_binary, drop_and_salvage_say_so_when_the_store_grew_while_they_ran) {
  temp_dir dir;
  // Large enough that the tool is still at work while posts are appended.
  std::string store;
  // A line takes 98 bytes with its line feed, so the store grows to about 19.6 million bytes.
  for (int i = 0; i < 200000; ++i) store += post_22 + "\n";
  // The post to drop stands last, so it is found only once the tool has read the whole original
  // store.
  store += post_11 + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"drop", "11", "--from", "Files/posts.json", "--to", "Files/new.json"},
           {"salvage", "Files/posts.json", "Files/new.json"}}) {
    SCOPED_TRACE(args.front());
    dir.put("Files/posts.json", store);
    // The second command would otherwise meet the first one's output and be refused, since OUT
    // must not exist.
    std::filesystem::remove(dir / "Files/new.json");
    std::ofstream append(dir / "Files/posts.json", std::ios::binary | std::ios::app);
    const auto result = run_tool(dir, dir.path(), args, [&] {
      // The flush hands each post to the system at once; left in the stream's buffer, it would not
      // change the file size the tool compares.
      append << post_33 << '\n' << std::flush;
      ::usleep(1000);
    });
    // Status 1 does not mean failure here: the new file is written, and the warning only says that
    // it may lack recent posts.
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    expect_piece(result.err, "tolvek-store: warning: Files/posts.json changed while it was read");
    expect_piece(result.out, "wrote Files/new.json");
  }
}

TEST(tolvek_store_binary, salvage_output_replaces_a_broken_store) {
  temp_dir dir;
  // Five lines: bad, good, bad, good and the first 30 bytes of a good one without a line feed,
  // like a write that was cut off. Two can be kept and three are left out.
  const std::string store = bad + "\n" + good + "\n" + bad + "\n" + good + "\n" + good.substr(0, 30);
  dir.put("Files/posts.json", store);

  EXPECT_EQ(run_tool(dir, dir.path(), {"check"}).status, 1);
  const auto salvage = run_tool(dir, dir.path(), {"salvage", "Files/posts.json", "Files/posts.json.new"});
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  EXPECT_NE(salvage.out.find("2 of 5 lines, 3 left out"), std::string::npos) << salvage.out;
  EXPECT_EQ(dir.read("Files/posts.json"), store);
  // Both good lines carry id 1 and both stay: salvage copies lines and does not merge equal ids.
  EXPECT_EQ(dir.read("Files/posts.json.new"), good + "\n" + good + "\n");

  std::filesystem::rename(dir / "Files/posts.json.new", dir / "Files/posts.json");
  const auto check = run_tool(dir, dir.path(), {"check"});
  EXPECT_EQ(check.status, 0) << check.out;

  // Naming the store as its own output is refused before anything is opened for writing.
  const auto again = run_tool(dir, dir.path(), {"salvage", "Files/posts.json", "Files/posts.json"});
  EXPECT_EQ(again.status, 2);
}

TEST(tolvek_store_binary, help_and_usage_errors) {
  temp_dir dir;
  const auto help = run_tool(dir, dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("salvage PATH OUT"), std::string::npos) << help.out;
  // No command at all, and two paths where check takes at most one, share the status of a wrong
  // command line.
  EXPECT_EQ(run_tool(dir, dir.path(), {}).status, 2);
  EXPECT_EQ(run_tool(dir, dir.path(), {"check", "a", "b"}).status, 2);
}

/// Sets the modification time of `path` this many seconds from now.
void date_change(const std::filesystem::path& path, std::int64_t seconds) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += static_cast<time_t>(seconds);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/// The names in Files/ that heal gave the bytes it cut off, and their contents.
std::vector<std::pair<std::string, std::string>> side_files(const temp_dir& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!std::filesystem::exists(dir / "Files")) return found;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "Files")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("posts.json.cut-")) found.emplace_back(name, dir.read("Files/" + name));
  }
  return found;
}

// heal as the unit runs it before the service starts, in the service's working
// directory. Only an unfinished last line that is not a record is moved out, its
// bytes kept beside the store; a record lacking only its line feed stays, so does
// any other bad line (reported, status 1), and so does a fresh fragment with
// --no-wait; without it heal waits for the fragment to settle and then heals.
TEST(tolvek_store_binary, heal_moves_out_an_unfinished_last_line_and_nothing_else) {
  const std::string torn = R"({"name":"Secret-Name-Zq","crypt":"QUJDREVG)";
  const std::string whole = good + "\n" + good + "\n";
  struct row {
    std::string_view label;
    std::string store;        // "<none>": no store file
    std::int64_t changed;     // the store's modification time, seconds from now
    std::vector<std::string> args;
    int status;
    std::string after;        // the store afterwards
    std::string side;         // the side file's bytes; empty: none is made
    std::string out;          // a piece of standard output
  };
  const row rows[] = {
      {"clean", whole, -60, {"heal"}, 0, whole, "", "./Files/posts.json: ends at a whole line; nothing to heal"},
      {"empty", "", -60, {"heal"}, 0, "", "", "nothing to heal"},
      {"no store", "<none>", 0, {"heal"}, 0, "<missing>", "", "./Files/posts.json: no store; nothing to heal"},
      {"cut fragment", whole + torn, -60, {"heal"}, 0, whole, torn,
       "moved line 3, byte " + std::to_string(whole.size()) + " (" + std::to_string(torn.size()) +
           " bytes, an unfinished line: "},
      {"the only line cut", torn, -60, {"heal"}, 0, "", torn, "moved line 1, byte 0 ("},
      {"fragment cut inside a character", whole + "{\"name\":\"\xC3", -60, {"heal"}, 0, whole, "{\"name\":\"\xC3",
       "moved line 3"},
      {"zero bytes at the end", whole + std::string(512, '\0'), -60, {"heal"}, 0, whole, std::string(512, '\0'),
       "moved line 3"},
      {"dated ahead of the clock", whole + torn, 3600, {"heal", "--no-wait"}, 0, whole, torn, "moved line 3"},
      {"whole record without its line feed", good + "\n" + good, -60, {"heal"}, 0, good + "\n" + good, "",
       "line 2 is a whole record without its line feed: kept as it is"},
      {"fresh fragment left alone", whole + torn, 0, {"heal", "--no-wait"}, 0, whole + torn, "",
       "left alone line 3, byte " + std::to_string(whole.size())},
      {"fresh fragment waited out", whole + torn, 0, {"heal"}, 0, whole, torn, "moved line 3"},
      {"bad line in the middle", good + "\n" + bad + "\n" + good + "\n", -60, {"heal"}, 1,
       good + "\n" + bad + "\n" + good + "\n", "",
       "line 2, byte " + std::to_string(good.size() + 1) + ": "},
      {"bad line in the middle and a cut one", good + "\n" + bad + "\n" + good + "\n" + torn, -60, {"heal"}, 1,
       good + "\n" + bad + "\n" + good + "\n", torn, "1 bad line left in place"},
      {"a glued line ends in a line feed", good + "\n" + torn + good + "\n", -60, {"heal"}, 1,
       good + "\n" + torn + good + "\n", "", "line 2, byte "},
      {"given path", whole + torn, -60, {"heal", "Files/posts.json"}, 0, whole, torn, "out of Files/posts.json to "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    std::filesystem::create_directory(dir / "Files");
    if (r.store != "<none>") {
      dir.put("Files/posts.json", r.store);
      ::chmod((dir / "Files/posts.json").c_str(), 0640);
      date_change(dir / "Files/posts.json", r.changed);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto healed = run_tool(dir, dir.path(), r.args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(healed.status, r.status) << healed.out << healed.err;
    EXPECT_EQ(dir.read("Files/posts.json"), r.after);
    expect_piece(healed.out, r.out);
    EXPECT_EQ(healed.out.find("Secret-Name-Zq"), std::string::npos) << healed.out;
    EXPECT_EQ(healed.err, "");
    const auto sides = side_files(dir);
    if (r.side.empty()) {
      EXPECT_TRUE(sides.empty()) << sides.front().first;
      continue;
    }
    ASSERT_EQ(sides.size(), 1u);
    EXPECT_EQ(sides[0].second, r.side);
    // One line names the side file; it keeps the store's mode.
    expect_piece(healed.out, " to " + std::string(r.args.size() > 1 && r.args[1] != "--no-wait" ? "" : "./") +
                                 "Files/" + sides[0].first + "; the store ends at its last whole line\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Files" / sides[0].first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (r.label == std::string_view("fresh fragment waited out")) {
      EXPECT_GE(took, std::chrono::milliseconds(1500)) << "healed before the fragment had settled";
    }
    // Once healed, heal has nothing more to do, and a second cut gets a name of its own.
    EXPECT_EQ(run_tool(dir, dir.path(), {"heal"}).status, r.status);
    EXPECT_EQ(side_files(dir).size(), 1u);
    std::ofstream(dir / "Files/posts.json", std::ios::binary | std::ios::app) << torn;
    date_change(dir / "Files/posts.json", -60);
    EXPECT_EQ(run_tool(dir, dir.path(), {"heal"}).status, r.status);
    EXPECT_EQ(side_files(dir).size(), 2u);
  }
}

TEST(tolvek_store_binary, heal_fails_with_status_2_on_what_is_no_store_file) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "Files/posts.json");
  const auto healed = run_tool(dir, dir.path(), {"heal"});
  EXPECT_EQ(healed.status, 2) << healed.out;
  expect_piece(healed.err, "tolvek-store: cannot heal ./Files/posts.json: ");
}

// Posts dated around the turn of 2024 in the service's form, and lines whose date
// is in another form: those are kept and counted, bad lines left out.
const std::string dated_1 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"31/12/2023@23:59:59","id":1})";
const std::string dated_2 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"01/01/2024@00:00:00","id":2})";
const std::string dated_3 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"01/01/2024@10:30:00","id":3})";
const std::string undated_4 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"1/1/2020@00:00:00","id":4})";
const std::string undated_5 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"30/02/2020@00:00:00","id":5})";
const std::string dated_6 = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"15/06/2019@08:00:00","id":6})";

TEST(tolvek_store_binary, prune_leaves_out_the_posts_dated_before_the_date_in_the_services_own_time) {
  const std::string store = dated_1 + "\n" + dated_2 + "\n" + undated_4 + "\n" + bad + "\n" + dated_3 + "\n" +
                            undated_5 + "\n" + dated_6 + "\n";
  struct row {
    std::string_view label;
    std::string before;
    std::string kept;  // the new store
    std::string_view summary;
  };
  const std::string undated = undated_4 + "\n" + undated_5 + "\n";
  const row rows[] = {
      {"a day: its midnight", "2024-01-01", dated_2 + "\n" + undated_4 + "\n" + dated_3 + "\n" + undated_5 + "\n",
       ": 4 of 7 lines, 2 dated before 2024-01-01 pruned, 2 with a date in another form kept, 1 left out, "},
      {"a second after midnight", "2024-01-01T00:00:01", undated_4 + "\n" + dated_3 + "\n" + undated_5 + "\n",
       ": 3 of 7 lines, 3 dated before 2024-01-01T00:00:01 pruned, 2 with a date in another form kept, 1 left out, "},
      {"the last second of the year", "2023-12-31T23:59:59",
       dated_1 + "\n" + dated_2 + "\n" + undated_4 + "\n" + dated_3 + "\n" + undated_5 + "\n",
       ": 5 of 7 lines, 1 dated before 2023-12-31T23:59:59 pruned, "},
      {"after every post", "2030-01-01", undated, ": 2 of 7 lines, 4 dated before 2030-01-01 pruned, "},
      {"before every post", "2000-01-01",
       dated_1 + "\n" + dated_2 + "\n" + undated_4 + "\n" + dated_3 + "\n" + undated_5 + "\n" + dated_6 + "\n",
       ": 6 of 7 lines, 0 dated before 2000-01-01 pruned, "},
  };
  // The stored dates are the service's local times, and DATE is read in the same
  // zone: whatever TZ the tool runs under, the same posts go.
  const char* zones[] = {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"};
  for (const auto& r : rows) {
    for (const char* zone : zones) {
      SCOPED_TRACE(std::string(r.label) + ", TZ=" + zone);
      temp_dir dir;
      dir.put("Files/posts.json", store);
      ::setenv("TZ", zone, 1);
      const auto pruned = run_tool(dir, dir.path(), {"prune", "--before", r.before, "--to", "Files/new.json"});
      ::unsetenv("TZ");
      EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
      EXPECT_EQ(dir.read("Files/new.json"), r.kept);
      EXPECT_EQ(dir.read("Files/posts.json"), store);
      expect_piece(pruned.out, "wrote Files/new.json" + std::string(r.summary));
      expect_piece(pruned.out, "kept line 3, byte " + std::to_string(store.find(undated_4)) +
                                   ": id 4, date 1/1/2020@00:00:00 is not in the service's form");
      expect_piece(pruned.out, "kept line 6, byte " + std::to_string(store.find(undated_5)) + ": id 5");
      expect_piece(pruned.out, "left out line 4, byte " + std::to_string(store.find(bad)) + ": ");
      EXPECT_EQ(pruned.out.find("Secret-Name-Zq"), std::string::npos) << pruned.out;
    }
  }
  temp_dir dir;
  dir.put("Files/posts.json", store);
  const auto listed = run_tool(dir, dir.path(), {"prune", "--before", "2024-01-01", "--to", "Files/new.json"});
  expect_piece(listed.out, "pruned line 1, byte 0: id 1, date 31/12/2023@23:59:59\npruned line 7, byte " +
                               std::to_string(store.find(dated_6)) + ": id 6, date 15/06/2019@08:00:00\n");
}

TEST(tolvek_store_binary, prune_of_no_store_is_nothing_to_do_and_a_bad_date_is_refused) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "Files");
  for (const auto& target : std::vector<std::vector<std::string>>{{"--in-place"}, {"--to", "Files/new.json"}}) {
    std::vector<std::string> args = {"prune", "--before", "2024-01-01"};
    args.insert(args.end(), target.begin(), target.end());
    const auto pruned = run_tool(dir, dir.path(), args);
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    expect_piece(pruned.out, "./Files/posts.json: no store; nothing to prune");
    EXPECT_FALSE(std::filesystem::exists(dir / "Files/posts.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Files/new.json"));
  }
  dir.put("Files/posts.json", good + "\n");
  const auto refused = run_tool(dir, dir.path(), {"prune", "--before", "2024-13-01", "--in-place"});
  EXPECT_EQ(refused.status, 2);
  expect_piece(refused.err, "not a date: 2024-13-01");
  EXPECT_EQ(dir.read("Files/posts.json"), good + "\n");
}

struct file_id {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
file_id id_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mode & 07777, st.st_uid, st.st_gid};
}

// drop, prune and salvage --in-place replace the store with a new file of the
// old one's mode and owner, through a symbolic link at the path too (the link
// stays); a store with nothing to change is left as it is.
TEST(tolvek_store_binary, in_place_rewrites_replace_the_store_with_its_mode_and_owner) {
  const std::string store = post_11 + "\n" + bad + "\n" + post_22 + "\r\n" + dated_1 + "\n" + post_33;
  struct row {
    std::string_view label;
    std::vector<std::string> args;
    std::string after;
    std::string_view out;
  };
  const row rows[] = {
      {"salvage", {"salvage", "--in-place"}, post_11 + "\n" + post_22 + "\n" + dated_1 + "\n" + post_33 + "\n",
       "rewrote ./Files/posts.json in place: 4 of 5 lines, 1 left out, "},
      {"salvage of a path", {"salvage", "--in-place", "Files/posts.json"},
       post_11 + "\n" + post_22 + "\n" + dated_1 + "\n" + post_33 + "\n", "rewrote Files/posts.json in place"},
      {"drop", {"drop", "22", "11", "--in-place"}, dated_1 + "\n" + post_33 + "\n",
       "rewrote ./Files/posts.json in place: 2 of 5 lines, 2 dropped, 1 left out, "},
      {"drop from a path", {"drop", "33", "--from", "Files/posts.json", "--in-place"},
       post_11 + "\n" + post_22 + "\n" + dated_1 + "\n", "dropped line 5, byte "},
      {"prune", {"prune", "--before", "2024-06-01", "--in-place"}, post_11 + "\n" + post_22 + "\n" + post_33 + "\n",
       "pruned line 4, byte "},
  };
  for (const bool through_link : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.label) + (through_link ? ", through a link" : ""));
      temp_dir dir;
      const std::string real = through_link ? "Files/real.json" : "Files/posts.json";
      dir.put(real, store);
      if (through_link) std::filesystem::create_symlink("real.json", dir / "Files/posts.json");
      ASSERT_EQ(::chmod((dir / real).c_str(), 0604), 0);
      // As root the store belongs to another user, whose file the new one must stay.
      const bool root = ::geteuid() == 0;
      if (root) {
        ASSERT_EQ(::chown((dir / real).c_str(), 4321, 8765), 0);
      }
      const file_id before = id_of(dir / real);

      const auto done = run_tool(dir, dir.path(), r.args);
      EXPECT_EQ(done.status, 0) << done.out << done.err;
      expect_piece(done.out, r.out);
      EXPECT_EQ(done.err, "");
      EXPECT_EQ(dir.read(real), r.after);
      const file_id after = id_of(dir / real);
      EXPECT_NE(after.inode, before.inode) << "not replaced by a new file";
      EXPECT_EQ(after.mode, 0604u);
      EXPECT_EQ(after.uid, before.uid);
      EXPECT_EQ(after.gid, before.gid);
      EXPECT_EQ(std::filesystem::is_symlink(dir / "Files/posts.json"), through_link);
      std::size_t files = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "Files")) ++files;
      EXPECT_EQ(files, through_link ? 2u : 1u) << "a file left beside the store";

      // Nothing left to change: the store stays the same file.
      std::vector<std::string> again = r.args;
      if (r.label.starts_with("drop")) again = {"salvage", "--in-place"};
      const auto second = run_tool(dir, dir.path(), again);
      EXPECT_EQ(second.status, 0) << second.err;
      expect_piece(second.out, "left as it is");
      EXPECT_EQ(id_of(dir / real).inode, after.inode);
    }
  }
  temp_dir dir;
  dir.put("Files/posts.json", store);
  const auto absent = run_tool(dir, dir.path(), {"drop", "44", "--in-place"});
  EXPECT_EQ(absent.status, 2);
  expect_piece(absent.err, "no post with id 44");
  EXPECT_EQ(dir.read("Files/posts.json"), store);
}

/// Takes the store's lock as an append of the service does; released with the descriptor.
int lock_store(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The in-place commands and heal wait for the lock that an append holds, and read
// the store only once they have it, so the line that append writes is kept (for
// heal: the unfinished last line it is finishing is not cut off); a store renamed
// over while they wait is opened again.
TEST(tolvek_store_binary, maintenance_waits_for_an_append_holding_the_lock_and_keeps_its_line) {
  const std::vector<std::vector<std::string>> commands = {
      {"salvage", "--in-place"}, {"drop", "11", "--in-place"}, {"prune", "--before", "2025-02-01", "--in-place"},
      {"heal"}};
  for (const auto& args : commands) {
    for (const bool renamed : {false, true}) {
      SCOPED_TRACE(args.front() + (renamed ? ", store renamed over meanwhile" : ""));
      const bool heal = args.front() == "heal";
      temp_dir dir;
      // A CR LF ending gives salvage something to change; heal finds the front
      // of the line that the append holding the lock is writing.
      const std::string line = post_33 + "\n";
      const std::string store = post_11 + "\n" + (heal ? line.substr(0, 20) : post_22 + "\r\n");
      const std::string rest = heal ? line.substr(20) : line;
      dir.put("Files/posts.json", store);
      const auto path = dir / "Files/posts.json";
      date_change(path, -60);
      const int held = lock_store(path);
      ASSERT_GE(held, 0);
      bool released = false;
      const auto done = run_tool(dir, dir.path(), args, [&] {
        if (released) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        if (renamed) {
          // What another rewrite does: a new file renamed over the path under the lock.
          dir.put("Files/other.json", post_22 + "\n" + post_11 + "\n" + post_33 + "\r\n");
          std::filesystem::rename(dir / "Files/other.json", path);
        } else {
          EXPECT_EQ(::write(held, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        }
        ::close(held);
      });
      EXPECT_TRUE(released);
      EXPECT_EQ(done.status, 0) << done.out << done.err;
      const std::string after = dir.read("Files/posts.json");
      EXPECT_NE(after.find(post_33), std::string::npos) << "the waiting append's line is lost:\n" << after;
      EXPECT_EQ(after.find(post_11) != std::string::npos, args.front() != "drop") << after;
      if (renamed) {
        EXPECT_NE(after.find(post_22), std::string::npos) << "not the store renamed over:\n" << after;
      }
      EXPECT_TRUE(side_files(dir).empty()) << "heal cut a line under way";
    }
  }
}

// A writer that takes no lock and keeps adding to an unfinished last line (an
// older service, a script): by the rule of append_under_way.hpp the line may be an append
// under way, so heal leaves it alone after waiting its few seconds, and a rewrite
// in place changes nothing, rather than cut a post being written.
TEST(tolvek_store_binary, a_last_line_that_keeps_changing_is_never_cut) {
  const std::string store = good + "\n" + R"({"name":"Secret-Name-Zq","crypt":"QUJD)";
  for (const auto& args : std::vector<std::vector<std::string>>{{"heal"}, {"salvage", "--in-place"}}) {
    SCOPED_TRACE(args.front());
    temp_dir dir;
    dir.put("Files/posts.json", store);
    std::string added;
    std::ofstream writer(dir / "Files/posts.json", std::ios::binary | std::ios::app);
    const auto done = run_tool(dir, dir.path(), args, [&] {
      writer << 'A' << std::flush;
      added += 'A';
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_EQ(dir.read("Files/posts.json"), store + added);
    EXPECT_TRUE(side_files(dir).empty());
    if (args.front() == "heal") {
      EXPECT_EQ(done.status, 0) << done.out << done.err;
      expect_piece(done.out, "left alone line 2, byte " + std::to_string(good.size() + 1));
    } else {
      EXPECT_EQ(done.status, 2) << done.out << done.err;
      expect_piece(done.err, "ends in an unfinished line that keeps changing");
    }
    EXPECT_GE(added.size(), 15u) << "gave up before the fragment had its time to settle";
  }
}

}  // namespace
}  // namespace tolvek
