// The store through the real binary when lines are cut off: by SIGKILL at random
// moments under 64 writers, by a copy taken during an append;
// and the store's answers for a last line that may still be under way, a
// modification time ahead of the clock and stores of hundreds of megabytes.
//
// After a kill the service is restarted as its unit restarts it: the built store
// tool's heal first, in the service's working directory, then the service, with
// no salvage. For a restored copy whose cut line posts landed behind, the remedy
// is salvage, run through the built tool as the operator would run it.
#include "integration/harness.hpp"

#include "cipher/cipher.hpp"
#include "store/detail/whole_reads.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/texts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::client;
using harness::count_of;
using harness::get_from;
using harness::millis;
using harness::round_trip;
using harness::service;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Pages of large stores and saves behind a cut take longer than the usual wait.
constexpr millis answer_wait = 30s;

/// `tolvek-store salvage STORE OUT`, then OUT moved over STORE, as the operator
/// does it; the tool's exit status, or -1 when it could not run.
int salvage(const fs::path& store) {
  const fs::path out = store.parent_path() / "posts.salvaged.json";
  const fs::path log = store.parent_path().parent_path() / "salvage.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string tool = TOLVEK_STORE_BINARY;
  std::string command = "salvage";
  std::string from = store.string();
  std::string to = out.string();
  char* argv[] = {tool.data(), command.data(), from.data(), to.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 0) fs::rename(out, store);
  return WEXITSTATUS(status);
}

/// Where line `n` (1-based) of `text` stands, its size and how it begins and
/// ends, to tell a cut write from a glued one in a failure message.
std::string describe_line(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < n && start < text.size(); ++i) {
    const auto lf = text.find('\n', start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  const auto lf = text.find('\n', start);
  const std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
  const auto crypt = line.find("\"crypt\"");
  const auto second = line.find("{\"name\"", 1);
  return ": " + std::to_string(line.size()) + " bytes at offset " + std::to_string(start) + ", begins '" +
         std::string(line.substr(0, 24)) + "', ends '" + std::string(line.substr(line.size() > 40 ? line.size() - 40 : 0)) +
         "', crypt at " + std::to_string(crypt) + ", a second record at " +
         (second == std::string_view::npos ? std::string("none") : std::to_string(second));
}

/// The store file line by line, as the operator's checker reads it.
struct store_lines {
  struct bad_line {
    std::size_t line;
    std::size_t offset;
  };
  std::size_t lines = 0;
  std::size_t good = 0;
  std::size_t empty = 0;
  std::vector<bad_line> bad;
  std::set<std::string, std::less<>> names;  ///< of the good lines
  bool ends_with_lf = true;
};
store_lines lines_of(std::string_view text) {
  store_lines out;
  store::scan_lines(text, [&](std::size_t line, std::size_t offset,
                              const std::expected<store::post_view, std::string>& r) {
    out.lines = line;
    if (r) {
      ++out.good;
      out.names.emplace(r->name);
    } else {
      out.bad.push_back({line, offset});
      out.empty += r.error() == "empty line" ? 1 : 0;
    }
  });
  out.ends_with_lf = text.empty() || text.back() == '\n';
  return out;
}

std::string file_text(const fs::path& path) { return harness::file_text(path).value_or(""); }

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// A text of about `size` bytes of whole UTF-8 characters cut from a pool of
/// letters with multi-byte characters, markup and line feeds mixed in, led by a
/// tag that makes it unique.
std::string text_of(const std::string& pool, std::mt19937_64& rng, std::size_t size, const std::string& tag) {
  std::size_t from = rng() % (pool.size() / 2);
  std::size_t to = std::min(pool.size(), from + size);
  while (continues_a_character(pool[from])) ++from;
  while (to < pool.size() && continues_a_character(pool[to])) ++to;
  return tag + pool.substr(from, to - from);
}

std::string text_pool() {
  std::mt19937_64 rng(7);
  static constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::string_view other[] = {"\n", " ", "&", "<b>", "\"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string pool;
  while (pool.size() < (2u << 20) + 1000) {
    const auto draw = rng();
    if (draw % 40 == 0) {
      pool += other[(draw >> 8) % std::size(other)];
    } else {
      pool += plain[(draw >> 8) % plain.size()];
    }
  }
  return pool;
}

/// `tolvek-store heal` in the service's working directory, as the unit runs it
/// before every start; its exit status (-1 when it could not run) and output.
std::pair<int, std::string> heal(const fs::path& work) {
  const fs::path log = work / "heal.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string tool = TOLVEK_STORE_BINARY;
  std::string command = "heal";
  char* argv[] = {tool.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, ""};
  return {WEXITSTATUS(status), file_text(log)};
}

// SIGKILL at random moments while 64 clients post texts of 1 KB to 900 KB (every
// other round at a moment when a line is being written, when one is seen within
// 1.5 s), several rounds, each followed at once by heal and a restart, as a
// supervisor restarts the unit; never a salvage. Each append holds the store's
// lock for its write, so a kill cuts at most the one line being written: after
// the kill the store has no bad line but an unfinished last one, no acknowledged
// post stands in it, and heal moves it out, keeping its bytes beside the store.
// After every restart the index answers 200 with every post acknowledged so
// far; in the end every one of them reads back byte for byte.
TEST(crash, kill_under_64_writers_then_heal_and_restart_serves_every_acknowledged_post) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the crash run is about files and kills, not threads; the ASan pass runs it";
#endif
  constexpr int rounds = 6;
  constexpr int writers = 64;
  harness::raise_open_files(1024);
  const std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr));
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  const std::string pool = text_pool();

  service svc;
  svc.write_file("Files/header.html", harness::titled_header_html);
  const fs::path store_path = svc.files() / "posts.json";

  struct sent {
    std::string name;
    std::string text;
    harness::post_link link;
  };
  std::mutex guard;
  std::vector<sent> acknowledged;
  std::size_t unanswered = 0;
  std::size_t cut_lines = 0;       // kills that left an unfinished last line
  std::size_t healed = 0;          // of those, moved out by heal
  std::size_t caught_writing = 0;  // kills sent while a long line was seen being written
  std::size_t side_bytes = 0;      // kept beside the store by heal

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(svc.start());
    std::atomic<bool> killed = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w, thread_seed = rng()] {
        std::mt19937_64 own(thread_seed);
        for (int k = 0; !killed; ++k) {
          // Sizes spread evenly over the orders of magnitude from 1 KB to 32 KB,
          // and one post in ten from 32 KB to 900 KB, whose long writes are the
          // ones a kill most often cuts.
          const double at = std::uniform_real_distribution<>(0, 1)(own);
          const auto size = static_cast<std::size_t>(own() % 10 == 0 ? 32'000.0 * std::pow(900.0 / 32.0, at)
                                                                      : 1000.0 * std::pow(32.0, at));
          std::string tag = "r";
          tag.append(std::to_string(round)).append("w").append(std::to_string(w)).append("k");
          tag.append(std::to_string(k)).append(":");
          sent s{"writer " + tag, text_of(pool, own, size, tag), {}};
          auto c = client::connect();
          const auto r = c && c->send(harness::form_post(s.name, s.text)) ? c->receive_response(60s) : std::nullopt;
          const auto link = r && r->status == 200u ? harness::find_link(r->body) : std::nullopt;
          const std::scoped_lock lock(guard);
          if (!link) {
            ++unanswered;
            if (r && r->status != 200u) ADD_FAILURE() << "status " << r->status << " before the kill";
            return;
          }
          s.link = *link;
          acknowledged.push_back(std::move(s));
        }
      });
    }
    std::this_thread::sleep_for(millis(30 + rng() % 200));
    // Every other round the kill waits, for up to 1.5 s, for a moment
    // when a long line is being written (the file has grown since the last look
    // and still does not end in a line feed), moments that a kill at any time
    // hits only now and then.
    if (round % 2 == 1) {
      const int fd = ::open(store_path.c_str(), O_RDONLY | O_CLOEXEC);
      off_t growing = -1;
      for (const auto give_up = steady::now() + 1500ms; fd >= 0 && steady::now() < give_up;) {
        struct stat st {};
        char last = '\n';
        const bool unfinished =
            ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
        if (unfinished && growing >= 0 && st.st_size > growing) {
          ++caught_writing;
          break;
        }
        growing = unfinished ? st.st_size : -1;
      }
      if (fd >= 0) ::close(fd);
    }
    killed = true;
    ASSERT_TRUE(svc.signal(SIGKILL));
    const auto killed_at = steady::now();
    const auto end = svc.wait();
    EXPECT_EQ(end.signal, SIGKILL);
    for (auto& t : threads) t.join();

    // At most the last line is bad, and only as an unfinished one; no
    // acknowledged post stands in it alone.
    const std::string text = file_text(store_path);
    const store_lines lines = lines_of(text);
    const bool cut = !lines.ends_with_lf && !lines.bad.empty() && lines.bad.back().line == lines.lines;
    const std::size_t bad_before_tail = lines.bad.size() - (cut ? 1 : 0);
    EXPECT_EQ(bad_before_tail, 0u) << "bad line " << lines.bad.front().line << " of " << lines.lines
                                   << describe_line(text, lines.bad.front().line);
    std::set<std::string, std::less<>> acknowledged_names;
    for (const auto& s : acknowledged) acknowledged_names.insert(s.name);
    for (const auto& name : acknowledged_names) {
      if (!lines.names.contains(name)) ADD_FAILURE() << "acknowledged post '" << name << "' has no line of its own";
    }
    cut_lines += cut ? 1 : 0;

    // The unit's restart: heal at once (it waits for a fragment to settle), then
    // the service.
    const auto [status, report] = heal(svc.dir());
    EXPECT_EQ(status, 0) << report;
    const bool moved = report.find("moved line " + std::to_string(lines.lines) + ", ") != std::string::npos;
    EXPECT_EQ(moved, cut) << report;
    healed += moved ? 1 : 0;
    if (cut) {
      const std::string after = file_text(store_path);
      EXPECT_EQ(after, text.substr(0, text.rfind('\n') + 1)) << "heal left more than the whole lines";
      const std::string tail = text.substr(text.rfind('\n') + 1);
      bool kept_beside = false;
      for (const auto& entry : fs::directory_iterator(svc.files())) {
        if (!entry.path().filename().string().starts_with("posts.json.cut-")) continue;
        kept_beside = kept_beside || file_text(entry.path()) == tail;
      }
      EXPECT_TRUE(kept_beside) << "the cut bytes are not kept beside the store";
      side_bytes += tail.size();
    }

    ASSERT_TRUE(svc.start());
    // Once a cut line left in place would have settled, it would fail the page.
    std::this_thread::sleep_until(killed_at + 2100ms);
    const auto page = round_trip(get_from("/"), 60s);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200u) << page->body.substr(0, 200);
    std::size_t shown = 0;
    for (const auto& s : acknowledged) {
      shown += page->body.find("<td>" + std::to_string(s.link.id) + "</td>") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(shown, acknowledged.size()) << "acknowledged posts missing from the index after the restart";
    const auto stopped = svc.stop();
    EXPECT_TRUE(stopped.exited && stopped.code == 0);
  }

  // Everything acknowledged is in the store, byte for byte, and the service
  // serves it.
  auto all = store::get_all_posts(store_path);
  ASSERT_TRUE(all) << all.error().description;
  std::map<std::uint64_t, const store::EncryptedPost*> by_id;
  for (const auto& r : all->records) by_id.emplace(r.id, &r);
  std::size_t read_back = 0;
  for (const auto& s : acknowledged) {
    const auto it = by_id.find(s.link.id);
    if (it == by_id.end()) {
      ADD_FAILURE() << "acknowledged post " << s.name << " is not in the store";
      continue;
    }
    const bool same = it->second->name == s.name && cipher::decrypt(it->second->crypt, s.link.password) == s.text;
    EXPECT_TRUE(same) << "post " << s.name << " reads back otherwise";
    read_back += same ? 1 : 0;
  }
  ASSERT_TRUE(svc.start());
  for (std::size_t i = 0; i < acknowledged.size(); i += std::max<std::size_t>(1, acknowledged.size() / 8)) {
    const auto view = round_trip(get_from(acknowledged[i].link.path), 60s);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->body == acknowledged[i].text + "\n") << "view of " << acknowledged[i].name;
  }
  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);

  std::cout << rounds << " rounds, " << acknowledged.size() << " posts acknowledged, " << read_back
            << " read back, " << unanswered << " cut off by the kill unanswered, " << cut_lines
            << " cut-off last lines (healed " << healed << ", " << side_bytes << " bytes kept beside; "
            << caught_writing << " kills sent while a line was seen being written), store " << all->records.size()
            << " lines, " << fs::file_size(store_path) / 1000 << " kB\n";
  EXPECT_EQ(read_back, acknowledged.size());
  EXPECT_GT(acknowledged.size(), 0u);
}

// A copy of the store taken during an append, restored: its last line is cut.
// The next post is saved on a line of its own and comes back once the operator
// has salvaged the store.
TEST(crash, post_after_a_cut_off_line_reads_back_after_salvage) {
  service svc;
  svc.write_file("Files/header.html", harness::titled_header_html);
  const fs::path store_path = svc.files() / "posts.json";
  std::string whole;
  store::append_line(whole, store::EncryptedPost{"kept", cipher::encrypt("kept text", std::string(64, 'k')),
                                                 "01/02/2024@03:04:05", 1});
  std::string cut;
  store::append_line(cut, store::EncryptedPost{"cut", std::string(4000, 'Q'), "01/02/2024@03:04:06", 2});
  svc.write_file("Files/posts.json", whole + cut.substr(0, 1500));
  ASSERT_TRUE(harness::date_change(store_path, -3600));
  ASSERT_TRUE(svc.start());

  const auto saved = round_trip(harness::form_post("after", "written after the cut"), answer_wait);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200u) << saved->body;
  const auto link = harness::find_link(saved->body);
  ASSERT_TRUE(link);
  // The store stays unreadable until the operator mends it.
  const auto before = round_trip(get_from(link->path), answer_wait);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 500u);
  EXPECT_EQ(before->body, harness::store_unreadable_text);

  ASSERT_EQ(salvage(store_path), 0) << file_text(svc.dir() / "salvage.log");
  const auto view = round_trip(get_from(link->path), answer_wait);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200u);
  EXPECT_EQ(view->body, "written after the cut\n");
  const auto page = round_trip(get_from("/"), answer_wait);
  ASSERT_TRUE(page);
  EXPECT_EQ(count_of(page->body, harness::index_row_start), 2u);
  svc.stop();
}

// A fresh unfinished last line cut inside a character hides only itself: every
// post before it is on the index.
TEST(crash, fresh_cut_inside_a_character_hides_only_that_line) {
  service svc;
  std::string text;
  for (std::uint64_t id = 0; id < 5000; ++id) {
    store::append_line(text, store::EncryptedPost{"n", "QUJD", "01/02/2024@03:04:05", id});
  }
  std::string torn;
  store::append_line(torn, store::EncryptedPost{std::string(1300, 'x') + "\xC3\xA9", "QUJD", "01/02/2024@03:04:05", 1});
  svc.write_file("Files/posts.json", text + torn.substr(0, torn.find('\xA9')));
  ASSERT_TRUE(svc.start());
  const auto page = round_trip(get_from("/"), answer_wait);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(count_of(page->body, harness::index_row_start), 5000u);
  svc.stop();
}

// Live: two writers post names of 1300 "é" while five readers load the index;
// every page shows at least every post answered as saved before it was asked for.
TEST(crash, index_beside_writers_of_long_names_leaves_out_no_saved_post) {
  harness::raise_open_files(1024);
  service svc;
  ASSERT_TRUE(svc.start());
  std::string name;
  for (int i = 0; i < 1300; ++i) name += "\xC3\xA9";
  std::atomic<std::size_t> saved = 0;
  std::atomic<bool> writing = true;
  std::atomic<std::size_t> pages = 0;
  std::atomic<std::size_t> short_pages = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      auto c = client::connect();
      for (int k = 0; c && k < 400; ++k) {
        const auto r = c->send(harness::form_post(name, std::string(3000, 'c'))) ? c->receive_response() : std::nullopt;
        if (!r || r->status != 200u) break;
        ++saved;
      }
    });
  }
  for (int r = 0; r < 5; ++r) {
    threads.emplace_back([&] {
      auto c = client::connect();
      while (c && writing) {
        const std::size_t before = saved;
        const auto page = c->send(get_from("/")) ? c->receive_response() : std::nullopt;
        if (!page) break;
        ++pages;
        if (page->status != 200u || count_of(page->body, harness::index_row_start) < before) ++short_pages;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  writing = false;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  std::cout << saved << " posts saved beside " << pages << " index pages, " << short_pages << " short\n";
  EXPECT_EQ(saved, 800u);
  EXPECT_GT(pages, 0u);
  EXPECT_EQ(short_pages, 0u);
  svc.stop();
}

// A modification time ahead of the clock tells nothing of an append under way:
// the bad last line of such a store is reported, not left out.
TEST(crash, bad_last_line_dated_ahead_of_the_clock_is_not_hidden) {
  service svc;
  std::string text;
  store::append_line(text, store::EncryptedPost{"n", "QUJD", "01/02/2024@03:04:05", 1});
  svc.write_file("Files/posts.json", text + "{\"name\":\"cut");
  ASSERT_TRUE(harness::date_change(svc.files() / "posts.json", 3600));
  ASSERT_TRUE(svc.start());
  const auto page = round_trip(get_from("/"), answer_wait);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 500u);
  EXPECT_EQ(page->body, harness::store_unreadable_text);
  const auto end = svc.stop();
  EXPECT_THAT(end.stderr_text, ::testing::StartsWith("Could not read the post store, got line 2: "));
}

// Stores of hundreds of megabytes of zero bytes (a sparse file, a hole after 16
// KiB of line feeds) get their 500, with the service's peak memory near the
// file's size, not twice it or an allocation that ends the worker.
TEST(crash, huge_stores_answer_500_holding_their_bytes_at_most_once) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory outweighs the store; the plain and ASan builds measure the peak";
#endif
  constexpr std::size_t hole = 256u << 20;
  struct hole_case {
    const char* what;
    std::size_t line_feeds;
  };
  for (const auto& c : {hole_case{"16 KiB of line feeds, then a hole", 16 * 1024}, hole_case{"a hole", 0}}) {
    SCOPED_TRACE(c.what);
    service svc;
    svc.write_file("Files/posts.json", std::string(c.line_feeds, '\n'));
    ASSERT_EQ(::truncate((svc.files() / "posts.json").c_str(), static_cast<off_t>(c.line_feeds + hole)), 0);
    ASSERT_TRUE(harness::date_change(svc.files() / "posts.json", -10));
    ASSERT_TRUE(svc.start());
    {
      // Writing 5 resets the peak to the present figure.
      std::ofstream("/proc/" + std::to_string(svc.pid()) + "/clear_refs") << "5";
    }
    const std::size_t before = static_cast<std::size_t>(harness::status_kib(svc.pid(), "VmRSS:")) * 1024;
    const auto page = round_trip(get_from("/"), 60s);
    const std::size_t peak = static_cast<std::size_t>(harness::status_kib(svc.pid(), "VmHWM:")) * 1024;
    ASSERT_TRUE(page) << "no answer";
    EXPECT_EQ(page->status, 500u);
    EXPECT_EQ(page->body, harness::store_unreadable_text);
    const std::size_t grew = peak > before ? peak - before : 0;
    std::cout << c.what << ": peak " << grew / (1 << 20) << " MiB above the idle process for a "
              << (c.line_feeds + hole) / (1 << 20) << " MiB store\n";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow: an eighth of the line, and half of it for the
    // JSON reader's index of the line, which a plain build never touches.
    constexpr std::size_t allowed = hole + hole / 8 + hole / 2 + hole / 8;
#else
    constexpr std::size_t allowed = hole + hole / 8;
#endif
    EXPECT_LT(grew, allowed);
    const auto end = svc.stop();
    EXPECT_TRUE(end.exited && end.code == 0);
  }
}

}  // namespace
}  // namespace tolvek
