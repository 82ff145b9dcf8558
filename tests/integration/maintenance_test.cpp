// The store tool's drop, prune and salvage --in-place against the live store of
// the running binary while 64 clients post: each replaces the store by a rename
// under the lock that every append takes, so that no acknowledged post is lost
// and every page shows exactly the posts that are in the store when it is read.
#include "integration/harness.hpp"

#include "store/detail/whole_reads.hpp"
#include "support/store_lines.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::client;
using namespace std::chrono_literals;

struct tool_result {
  int status = -1;
  std::string output;  ///< standard output and error together
};

/// The built tolvek-store with `args`, run in `cwd` as the retention timer runs it.
tool_result run_tool(const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path log = cwd / "tool.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all = {TOLVEK_STORE_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  tool_result result;
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return result;
  result.status = WEXITSTATUS(status);
  result.output = harness::file_text(log).value_or("");
  return result;
}

/// Appends `line` as a cooperating writer does: under the store's lock, into the
/// file that is at the path once the lock is held.
bool append_locked(const fs::path& path, std::string_view line) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held {};
    struct stat at_path {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &at_path) != 0) {
      ::close(fd);
      return false;
    }
    if (held.st_ino != at_path.st_ino || held.st_dev != at_path.st_dev) {
      ::close(fd);
      continue;
    }
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
  }
  return false;
}

/// The ids of the rows of an index page, in order; nullopt when the page is not
/// the template, the table and the closing tags exactly.
std::optional<std::vector<std::uint64_t>> rows_of(std::string_view body, std::string_view index_html) {
  if (body.size() < index_html.size() + harness::index_page_end.size() || !body.starts_with(index_html) ||
      !body.ends_with(harness::index_page_end)) {
    return std::nullopt;
  }
  body.remove_prefix(index_html.size());
  body.remove_suffix(harness::index_page_end.size());
  return harness::index_table_ids(body);
}

std::string store_line(std::uint64_t id, std::string_view date) {
  return harness::line_of({"seed", "B3LNVMOok7cZPr3zAZ3u+w==", std::string(date), id});
}

// 64 clients post for as long as 20 rounds of drop, prune and salvage --in-place
// take, each round against the live store: drop takes down one acknowledged
// post, prune the oldest of 20 posts dated in January 2019 (through the default
// path, from the service's working directory), salvage a line with a CR LF
// ending that the test appends under the lock just before. A reader loads the
// index all the while, and a quarter of the posts are viewed after their answer.
// In the end the store holds every acknowledged post but the dropped ones, once
// each; every page is exact: each row a known post, none twice, every post
// acknowledged before the page was asked for on it unless its removal had begun,
// none whose removal had ended.
TEST(maintenance, drop_prune_and_salvage_in_place_beside_64_writers_lose_no_acknowledged_post) {
  constexpr int writers = 64;
  constexpr int rounds = 20;
  constexpr int victim_writers = 4;  // their posts are dropped; the others' are viewed
  harness::raise_open_files(1024);

  harness::service svc;
  svc.write_file("Files/index.html", harness::plain_index_html);
  svc.write_file("Files/header.html", harness::titled_header_html);
  const fs::path store_path = svc.files() / "posts.json";
  std::string seeds;
  for (int day = 1; day <= rounds; ++day) {
    char date[32];
    std::snprintf(date, sizeof date, "%02d/01/2019@12:00:00", day);
    seeds += store_line(1000 + static_cast<std::uint64_t>(day), date);
  }
  svc.write_file("Files/posts.json", seeds);
  ::chmod(store_path.c_str(), 0640);
  ASSERT_TRUE(svc.start());

  // One clock for every event, so that a page can be set against what was
  // acknowledged or removed before it.
  std::atomic<std::uint64_t> clock = 0;
  struct known_post {
    std::uint64_t acknowledged = 0;                  ///< clock at the answer
    std::uint64_t removal_begun = UINT64_MAX;        ///< clock as its drop or prune began
    std::uint64_t removal_ended = UINT64_MAX;        ///< and ended
  };
  std::mutex guard;
  std::unordered_map<std::uint64_t, known_post> known;
  for (int day = 1; day <= rounds; ++day) known[1000 + static_cast<std::uint64_t>(day)] = {0};
  std::vector<std::uint64_t> droppable;  // acknowledged posts of the victim writers, not dropped yet
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> failures = 0;
  std::atomic<std::size_t> views = 0;
  std::vector<std::string> faults;
  const auto fault = [&](std::string text) {
    const std::scoped_lock lock(guard);
    if (faults.size() < 20) faults.push_back(std::move(text));
    ++failures;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::optional<client> c;
      for (int k = 0; !stop; ++k) {
        if (!c) {
          auto made = client::connect();
          if (!made) {
            fault("cannot connect: " + made.error());
            return;
          }
          c.emplace(std::move(*made));
        }
        const std::string text = "text of writer " + std::to_string(w) + " post " + std::to_string(k);
        const auto r = c->send(harness::form_post("w" + std::to_string(w), text)) ? c->receive_response(60s)
                                                                                   : std::nullopt;
        const auto link = r && r->status == 200u ? harness::find_link(r->body) : std::nullopt;
        if (!link) {
          fault("post " + text + ": " + (r ? "status " + std::to_string(r->status) : std::string("no answer")));
          return;
        }
        {
          const std::scoped_lock lock(guard);
          known[link->id] = {++clock};
          if (w < victim_writers) droppable.push_back(link->id);
        }
        if (w >= victim_writers && k % 4 == 0) {
          const auto view = c->send(harness::get_request(link->path, {.host = "x", .agent = "curl/8"}))
                                ? c->receive_response(60s)
                                : std::nullopt;
          if (!view || view->status != 200u || view->body != text + "\n") {
            fault("view of " + text + ": " + (view ? std::to_string(view->status) + " " + view->body.substr(0, 80)
                                                   : std::string("no answer")));
          }
          ++views;
        }
        if (r->header("connection") == "close") c.reset();
      }
    });
  }

  struct page {
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    std::vector<std::uint64_t> ids;
  };
  std::vector<page> pages;
  threads.emplace_back([&] {
    while (!stop) {
      auto c = client::connect();
      if (!c) {
        fault("reader cannot connect");
        return;
      }
      page p;
      p.asked = ++clock;
      const auto r = c->send(harness::get_request("/", {.host = "x", .extra = "Connection: close\r\n"}))
                         ? c->receive_response(60s)
                         : std::nullopt;
      p.answered = ++clock;
      if (!r || r->status != 200u) {
        fault("index page: " + (r ? std::to_string(r->status) + " " + r->body.substr(0, 100) : std::string("no answer")));
        continue;
      }
      auto ids = rows_of(r->body, harness::plain_index_html);
      if (!ids) {
        fault("index page not exact: " + r->body.substr(0, 200));
        continue;
      }
      p.ids = std::move(*ids);
      pages.push_back(std::move(p));
    }
  });

  const auto removal = [&](std::uint64_t id, bool begun) {
    const std::scoped_lock lock(guard);
    (begun ? known[id].removal_begun : known[id].removal_ended) = ++clock;
  };
  std::set<std::uint64_t> removed;
  for (int round = 1; round <= rounds && failures == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // drop: one acknowledged post of a victim writer.
    std::uint64_t victim = 0;
    for (;;) {
      {
        const std::scoped_lock lock(guard);
        if (!droppable.empty()) {
          victim = droppable[droppable.size() / 2];
          droppable.erase(droppable.begin() + static_cast<std::ptrdiff_t>(droppable.size() / 2));
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    removal(victim, true);
    const auto dropped =
        run_tool(svc.dir(), {"drop", std::to_string(victim), "--from", store_path.string(), "--in-place"});
    removal(victim, false);
    removed.insert(victim);
    EXPECT_EQ(dropped.status, 0) << dropped.output;
    EXPECT_NE(dropped.output.find("1 dropped, 0 left out"), std::string::npos) << dropped.output;

    // prune: the seed of day `round`, through the default path.
    const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(round);
    char before[32];
    std::snprintf(before, sizeof before, "2019-01-%02d", round + 1);
    removal(seed, true);
    const auto pruned = run_tool(svc.dir(), {"prune", "--before", before, "--in-place"});
    removal(seed, false);
    removed.insert(seed);
    EXPECT_EQ(pruned.status, 0) << pruned.output;
    EXPECT_NE(pruned.output.find("pruned line 1, byte 0: id " + std::to_string(seed)), std::string::npos)
        << pruned.output;
    EXPECT_NE(pruned.output.find("1 dated before " + std::string(before) + " pruned"), std::string::npos)
        << pruned.output;

    // salvage: a record with a CR LF ending, which salvage writes with a line feed.
    const std::uint64_t crlf = 5000 + static_cast<std::uint64_t>(round);
    std::string line = store_line(crlf, "01/06/2020@12:00:00");
    line.insert(line.size() - 1, "\r");
    ASSERT_TRUE(append_locked(store_path, line));
    {
      const std::scoped_lock lock(guard);
      known[crlf] = {++clock};
    }
    const auto salvaged = run_tool(svc.dir(), {"salvage", "--in-place", store_path.string()});
    EXPECT_EQ(salvaged.status, 0) << salvaged.output;
    EXPECT_NE(salvaged.output.find("rewrote " + store_path.string() + " in place"), std::string::npos)
        << salvaged.output;
    struct stat st {};
    ASSERT_EQ(::stat(store_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the new store keeps the old one's mode";
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(failures, 0u);

  // The store: every known post but the removed ones, once each.
  auto all = store::get_all_posts(store_path);
  ASSERT_TRUE(all) << all.error().description;
  std::map<std::uint64_t, int> in_store;
  for (const auto& r : all->records) ++in_store[r.id];
  std::size_t missing = 0;
  for (const auto& [id, post] : known) {
    const int count = in_store.contains(id) ? in_store[id] : 0;
    if (removed.contains(id)) {
      EXPECT_EQ(count, 0) << "removed post " << id << " is still in the store";
    } else if (count != 1) {
      if (++missing <= 10) ADD_FAILURE() << "acknowledged post " << id << " stands " << count << " times in the store";
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(all->records.size(), known.size() - removed.size()) << "posts that nobody acknowledged";
  EXPECT_EQ(harness::file_text(store_path).value_or("").find('\r'), std::string::npos);

  // Every page: each row a known post, none twice; every post acknowledged
  // before it was asked for, unless its removal had begun before it was
  // answered; none whose removal had ended before it was asked for.
  std::size_t bad_pages = 0;
  for (const auto& p : pages) {
    const std::unordered_set<std::uint64_t> shown(p.ids.begin(), p.ids.end());
    std::string why;
    if (shown.size() != p.ids.size()) why = "a row twice";
    for (const auto id : p.ids) {
      if (!known.contains(id)) why = "row of an unknown post " + std::to_string(id);
    }
    for (const auto& [id, post] : known) {
      if (post.acknowledged < p.asked && post.removal_begun > p.answered && !shown.contains(id)) {
        why = "acknowledged post " + std::to_string(id) + " missing";
      }
      if (post.removal_ended < p.asked && shown.contains(id)) why = "removed post " + std::to_string(id) + " shown";
    }
    if (!why.empty() && ++bad_pages <= 10) ADD_FAILURE() << "page asked at " << p.asked << ": " << why;
  }
  EXPECT_EQ(bad_pages, 0u);
  EXPECT_GT(pages.size(), 0u);

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
  std::cout << known.size() - 2 * rounds << " posts acknowledged, " << views << " viewed, " << pages.size()
            << " index pages read, " << 3 * rounds << " rewrites in place; final store " << all->records.size()
            << " posts, " << fs::file_size(store_path) / 1000 << " kB\n";
}

}  // namespace
}  // namespace tolvek
