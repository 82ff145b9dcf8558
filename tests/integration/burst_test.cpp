// A burst of connections through the real binary: the acceptor takes what the
// listen queue holds in a few turns and wakes each worker a few times for all of
// it, not once per connection, and every connection gets its answer.
//
// The counts come from the system calls of the acceptor thread, read off a
// trace, so they do not depend on the machine's speed: every return to the
// event loop is one epoll_wait, and every wake of another thread's event loop
// is one epoll_ctl that re-arms that loop's interrupter (EPOLL_CTL_MOD of an
// edge-triggered EPOLLIN|EPOLLERR, where the listener has more events). Each
// accept is slowed by the tracer, so that a worker has finished with its last
// connection long before the next one could reach it: an acceptor that hands
// over one connection at a time then wakes a worker for every connection.
#include "integration/harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::client;
using harness::service;
using namespace std::chrono_literals;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

/// The first `n` CPUs this process may run on.
std::vector<int> first_cpus(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

/// The physical cores among `cpus`: the workers of a service that runs on them.
std::size_t cores_of(const std::vector<int>& cpus) {
  std::set<std::string> cores;
  for (const int cpu : cpus) {
    const fs::path topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology";
    const std::string core = slurp(topology / "core_id");
    if (core.empty()) return cpus.size();
    cores.insert(slurp(topology / "physical_package_id") + "/" + slurp(topology / "die_id") + "/" + core);
  }
  return cores.size();
}

/// The threads of process `pid` by name: thread id -> name.
std::map<pid_t, std::string> threads_of(pid_t pid) {
  std::map<pid_t, std::string> threads;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[std::stoi(task.path().filename().string())] = name;
  }
  return threads;
}

/// The first number on the line of /proc/PID/task/TID/status that begins with `key`.
long status_field(pid_t pid, pid_t tid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

/// The state letter of /proc/PID/task/TID/stat (after the parenthesised name).
char task_state(pid_t pid, pid_t tid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

/// What one thread's trace shows.
struct acceptor_calls {
  std::size_t accepted = 0;  ///< accept calls that gave a connection
  std::size_t waits = 0;     ///< returns to the event loop
  std::size_t wakes = 0;     ///< other threads' loops woken
};

acceptor_calls count_calls(const std::string& trace) {
  acceptor_calls calls;
  std::size_t from = 0;
  while (from < trace.size()) {
    auto to = trace.find('\n', from);
    if (to == std::string::npos) to = trace.size();
    const std::string_view line(trace.data() + from, to - from);
    from = to + 1;
    if (line.starts_with("accept")) {
      const auto eq = line.rfind(" = ");
      int fd = -1;
      if (eq != std::string_view::npos) std::from_chars(line.data() + eq + 3, line.data() + line.size(), fd);
      if (fd >= 0) ++calls.accepted;
    } else if (line.starts_with("epoll_wait(")) {
      ++calls.waits;
    } else if (line.starts_with("epoll_ctl(") && line.find("EPOLL_CTL_MOD") != std::string_view::npos &&
               line.find("{events=EPOLLIN|EPOLLERR|EPOLLET,") != std::string_view::npos) {
      ++calls.wakes;
    }
  }
  return calls;
}

/// A tracer attached to every thread of a process, writing a file per thread.
class tracer {
 public:
  /// Starts strace on `pid`; the trace of thread T goes to `prefix`.T.
  tracer(pid_t pid, const fs::path& prefix, const fs::path& log) {
    std::vector<std::string> args{"strace", "-f", "-ff", "-qq", "-o", prefix.string(),
                                  "-e", "trace=accept,accept4,epoll_wait,epoll_ctl",
                                  // A worker serves its connection well within the pause.
                                  "-e", "inject=accept,accept4:delay_exit=2000",
                                  "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    spawn_error_ = posix_spawnp(&pid_, "strace", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawn_error_ != 0) pid_ = -1;
  }
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;
  ~tracer() { detach(); }

  [[nodiscard]] int spawn_error() const noexcept { return spawn_error_; }
  /// False once strace has ended (it could not attach, say).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  /// Detaches from every thread and waits for strace to end, its files written.
  void detach() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int spawn_error_ = 0;
};

// Nine tenths of the listen queue's 1024 entries (or of what the system caps it
// at) in connections, each with its request sent, wait in the queue while the
// service is stopped, so that none is refused;
// then it goes on. The acceptor takes them all in a few turns of its loop and
// wakes each worker a few times in all; the old acceptor returned to its loop
// and woke a worker once per connection. Every connection is answered.
TEST(burst, queued_connections_are_taken_in_few_turns_and_handed_over_in_batches) {
  harness::raise_open_files(2048);
  // Two workers (two CPUs, each a core of its own where there is no SMT).
  harness::service_options options;
  options.cpus = first_cpus(2);
  const std::size_t workers = cores_of(options.cpus);
  service svc(options);
  svc.write_file("Files/index.html", "<html><body>\n");
  ASSERT_TRUE(svc.start());
  const pid_t pid = svc.pid();
  // The queue holds what listen() asked for, capped by net.core.somaxconn.
  const auto listening = harness::listeners_of(pid);
  ASSERT_EQ(listening.size(), 1u);
  const std::size_t connections = std::min<std::size_t>(1000, listening[0].backlog * 9 / 10);
  std::string page;
  {
    auto c = client::connect();
    ASSERT_TRUE(c && c->send("GET / HTTP/1.1\r\nHost: burst\r\n\r\n"));
    const auto r = c->receive_response();
    ASSERT_TRUE(r && r->status == 200);
    page = r->body;
  }
  // The port accepts before the threads have all named themselves.
  std::map<pid_t, std::string> threads;
  pid_t acceptor = 0;
  ASSERT_TRUE(harness::eventually([&] {
    threads = threads_of(pid);
    acceptor = 0;
    std::size_t named_workers = 0;
    for (const auto& [tid, name] : threads) {
      if (name == "tolvek-accept") acceptor = tid;
      if (name == "tolvek-worker") ++named_workers;
    }
    return acceptor != 0 && named_workers == workers;
  })) << "no thread named tolvek-accept, or not " << workers << " named tolvek-worker";

  ASSERT_TRUE(svc.signal(SIGSTOP));
  ASSERT_TRUE(harness::eventually([&] {
    for (const auto& [tid, name] : threads) {
      if (task_state(pid, tid) != 'T') return false;
    }
    return true;
  }));
  std::vector<client> clients;
  clients.reserve(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    auto c = client::connect();
    ASSERT_TRUE(c) << "connection " << i << ": " << c.error();
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: burst\r\n\r\n"));
    clients.push_back(std::move(*c));
  }

  const fs::path trace_dir = svc.dir() / "trace";
  fs::create_directories(trace_dir);
  tracer trace(pid, trace_dir / "t", trace_dir / "strace.log");
  ASSERT_EQ(trace.spawn_error(), 0) << "strace could not be started (scripts/deps installs it)";
  const bool attached = harness::eventually([&] {
    if (!trace.running()) return false;
    for (const auto& [tid, name] : threads) {
      if (status_field(pid, tid, "TracerPid:") <= 0) return false;
    }
    return true;
  }, 10s);
  if (!attached && !trace.running() && slurp(trace_dir / "strace.log").find("Operation not permitted") != std::string::npos) {
    svc.signal(SIGCONT);
    GTEST_SKIP() << "this process may not trace the service: " << slurp(trace_dir / "strace.log");
  }
  ASSERT_TRUE(attached) << slurp(trace_dir / "strace.log");
  ASSERT_TRUE(svc.signal(SIGCONT));

  std::size_t answered = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto r = clients[i].receive_response(30s);
    if (r && r->status == 200 && r->body == page) {
      ++answered;
    } else {
      ADD_FAILURE() << "connection " << i << " got no whole answer: " << harness::printable(clients[i].pending());
      break;
    }
  }
  trace.detach();
  EXPECT_EQ(answered, connections);

  const auto calls = count_calls(slurp(trace_dir / ("t." + std::to_string(acceptor))));
  std::cout << workers << " workers; the acceptor accepted " << calls.accepted << " connections, went back to its loop "
            << calls.waits << " times and woke a worker " << calls.wakes << " times\n";
  EXPECT_EQ(calls.accepted, connections);
  // At least 32 connections a turn on average: the old acceptor took one.
  EXPECT_LE(calls.waits * 32, calls.accepted);
  // A few wakes per worker for the whole burst: the old acceptor woke one per connection.
  EXPECT_LE(calls.wakes, workers * 8);
  clients.clear();
  EXPECT_TRUE(svc.stop(SIGTERM).exited);
}

}  // namespace
}  // namespace tolvek
