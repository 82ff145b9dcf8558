/*
 * Runs the service binary as a child process inside a fresh temporary directory and reports how it
 * ended. Construction makes the directories, launch() forks, start() adds a wait for the port, and
 * wait() or the destructor makes sure the child is gone. The methods share `pid_` and
 * `wait_status_`: an empty status beside a positive pid means the child has not been reaped, and
 * only then may it be signalled or waited for. Output goes to files next to the working directory,
 * read back once the child has ended.
 */
#include "integration/harness.hpp"

#include "store/detail/whole_reads.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace tolvek::harness {
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& file) { return file_text(file).value_or(""); }

}  // namespace

std::size_t raise_open_files(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    // The limit is read again after setting it, so a refused change returns the old value instead
    // of the wished one.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Service --------------------------------------------------------------------

service::service(service_options options) : options_(std::move(options)) {
  // mkdtemp overwrites the X's in place, so the string must be mutable.
  std::string pattern = (fs::temp_directory_path() / "tolvek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = pattern;
  work_ = root_ / "work";
  fs::create_directories(work_ / "Files");
}

service::~service() {
  // After reaping, the system may give the pid to another process, so a stored status rules out
  // the kill.
  if (pid_ > 0 && !wait_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void service::write_file(const fs::path& relative, std::string_view content) const {
  const auto path = work_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string service::read_file(const fs::path& relative) const { return slurp(work_ / relative); }

int first_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) return cpu;
  }
  return 0;
}

std::expected<void, std::string> service::launch() {
  if (pid_ > 0 && !wait_status_) return std::unexpected("already running");
  wait_status_.reset();

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{options_.binary};
  argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  // These pointers lead into `argv_text`, which must stay unchanged until execve. That call comes
  // after chdir, so a relative binary path would be looked up from the working directory.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Keyed by name so that an option replaces an inherited variable: TZ=UTC in the test and
  // TZ=Europe/Oslo in the options leave one entry, the latter.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env_map[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : options_.env) env_map[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = (root_ / "stdout").string();
  const std::string err_path = (root_ / "stderr").string();
  const std::string work = work_.string();

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const int cpu : options_.cpus) CPU_SET(cpu, &cpus);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Every failure in the child ends as exit code 127. _exit skips the exit handlers and stdio
    // buffers copied from the test.
    if (!options_.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

std::expected<void, std::string> service::start(millis ready_timeout) {
  if (auto launched = launch(); !launched) return launched;
  const auto deadline = steady::now() + ready_timeout;
  while (steady::now() < deadline) {
    // Checked before the port, so an early death is reported at once with its stderr, not after
    // the whole timeout.
    if (!running()) return std::unexpected("the service ended at start-up: " + slurp(root_ / "stderr"));
    // Asks about this pid's own listener, since a bare connect could reach another process on the
    // port.
    if (listens_on(pid_, service_port)) {
      if (auto probe = client::connect(service_port, 200ms)) return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected("port 8080 did not accept within the start-up time");
}

bool service::running() {
  if (pid_ <= 0 || wait_status_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child lives. Getting the pid back also reaps it, so the status must
  // be kept here.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    wait_status_ = status;
    return false;
  }
  return true;
}

bool service::signal(int number) { return pid_ > 0 && !wait_status_ && ::kill(pid_, number) == 0; }

exit_status service::wait(millis timeout) {
  exit_status result;
  if (pid_ <= 0) return result;
  const auto deadline = steady::now() + timeout;
  while (running() && steady::now() < deadline) std::this_thread::sleep_for(2ms);
  if (!wait_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    wait_status_ = status;
    result.timed_out = true;
  }
  const int status = *wait_status_;
  result.exited = WIFEXITED(status);
  // A child killed at the timeout gives exited false, code -1 and signal 9.
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.stdout_text = slurp(root_ / "stdout");
  result.stderr_text = slurp(root_ / "stderr");
  return result;
}

exit_status service::stop(int number, millis timeout) {
  // The result is ignored because wait() still collects a child that has already ended.
  signal(number);
  return wait(timeout);
}

std::vector<store::EncryptedPost> stored_posts(const service& svc) {
  const auto file = svc.files() / "posts.json";
  if (!fs::exists(file)) return {};
  auto all = store::get_all_posts(file);
  if (!all) {
    ADD_FAILURE() << "the store does not load: " << all.error().description;
    return {};
  }
  return std::move(all->records);
}

}  // namespace tolvek::harness
