// Runs the built tolvek-store binary: default path, exit statuses and output as
// an operator's script sees them.
#include "support/temp_dir.hpp"

#include "store/store.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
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

}  // namespace
}  // namespace tolvek
