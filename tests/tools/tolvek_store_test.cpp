// Runs the built tolvek-store binary: default path, exit statuses and output as
// an operator's script sees them.
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvek {
namespace {

using testing::temp_dir;

struct process_result {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the tool in `cwd` with its output captured in files of `dir`.
process_result run_tool(const temp_dir& dir, const std::filesystem::path& cwd, std::vector<std::string> args) {
  const auto out_path = dir / "tool.stdout";
  const auto err_path = dir / "tool.stderr";
  args.insert(args.begin(), TOLVEK_STORE_BINARY);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  process_result result;
  int wait_status = 0;
  if (pid < 0 || ::waitpid(pid, &wait_status, 0) != pid || !WIFEXITED(wait_status)) {
    ADD_FAILURE() << "tolvek-store did not run to its end";
    return result;
  }
  result.status = WEXITSTATUS(wait_status);
  result.out = dir.read("tool.stdout");
  result.err = dir.read("tool.stderr");
  return result;
}

const std::string good = R"({"name":"ann","crypt":"B3LNVMOok7cZPr3zAZ3u+w==","date":"05/03/2024@14:07:09","id":1})";
const std::string bad = R"({"name":"Secret-Name-Zq","crypt":"QUJD","date":"05/03/2024@14:07:09","id":-1})";

TEST(tolvek_store_binary, reads_files_posts_json_of_the_working_directory_by_default) {
  struct row {
    std::string_view label;
    std::string store;  // "<none>": no Files directory at all
    int check_status;
    std::string check_out;
    std::string_view stats_out;
  };
  const std::string two_bad = good + "\n" + bad + "\n" + good + "\n" + bad;
  const row rows[] = {
      {"clean", good + "\n", 0, "1 line, 1 good, 0 bad: clean", "posts: 1\n"},
      {"bad middle and last line", two_bad, 1, "line 2, byte " + std::to_string(good.size() + 1) + ": ", "posts: 2\n"},
      {"no store", "<none>", 2, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir dir;
    std::filesystem::create_directory(dir / "work");
    if (r.store != "<none>") dir.put("work/Files/posts.json", r.store);

    const auto check = run_tool(dir, dir / "work", {"check"});
    EXPECT_EQ(check.status, r.check_status) << check.out << check.err;
    EXPECT_NE(check.out.find(r.check_out), std::string::npos) << check.out;
    EXPECT_NE((check.out + check.err).find("./Files/posts.json"), std::string::npos) << check.out << check.err;
    EXPECT_EQ(check.out.find("Secret-Name-Zq"), std::string::npos) << check.out;

    const auto stats = run_tool(dir, dir / "work", {"stats"});
    EXPECT_EQ(stats.status, r.check_status) << stats.err;
    EXPECT_NE(stats.out.find(r.stats_out), std::string::npos) << stats.out;
  }
}

TEST(tolvek_store_binary, salvage_output_replaces_a_broken_store) {
  temp_dir dir;
  const std::string store = bad + "\n" + good + "\n" + bad + "\n" + good + "\n" + good.substr(0, 30);
  dir.put("Files/posts.json", store);

  EXPECT_EQ(run_tool(dir, dir.path(), {"check"}).status, 1);
  const auto salvage = run_tool(dir, dir.path(), {"salvage", "Files/posts.json", "Files/posts.json.new"});
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  EXPECT_NE(salvage.out.find("2 of 5 lines, 3 left out"), std::string::npos) << salvage.out;
  EXPECT_EQ(dir.read("Files/posts.json"), store);
  EXPECT_EQ(dir.read("Files/posts.json.new"), good + "\n" + good + "\n");

  std::filesystem::rename(dir / "Files/posts.json.new", dir / "Files/posts.json");
  const auto check = run_tool(dir, dir.path(), {"check"});
  EXPECT_EQ(check.status, 0) << check.out;

  const auto again = run_tool(dir, dir.path(), {"salvage", "Files/posts.json", "Files/posts.json"});
  EXPECT_EQ(again.status, 2);
}

TEST(tolvek_store_binary, help_and_usage_errors) {
  temp_dir dir;
  const auto help = run_tool(dir, dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("salvage PATH OUT"), std::string::npos) << help.out;
  EXPECT_EQ(run_tool(dir, dir.path(), {}).status, 2);
  EXPECT_EQ(run_tool(dir, dir.path(), {"check", "a", "b"}).status, 2);
}

}  // namespace
}  // namespace tolvek
