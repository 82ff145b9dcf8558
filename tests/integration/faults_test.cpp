// Faults injected through the real binary: a Files/ or a store that cannot be
// written or read, a store torn by a failed write, templates that are no text,
// clients that vanish halfway, and stop signals with requests under way.
//
// The tests run as root, where permission bits stop nothing, so "not writable"
// is made with file kinds and attributes that stop root too: a plain file where
// the directory should be, a directory or a symlink loop where the store should
// be, and the immutable and append-only attributes of the file system.
//
// A single worker thread cannot be killed from outside the process (a signal
// sent to one thread ends the whole process), and the service has no hook for
// it; the replacement of a dead worker is shown in process, by tests/main.
#include "integration/harness.hpp"

#include "cipher/cipher.hpp"
#include "store/detail/whole_reads.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::client;
using harness::get_from;
using harness::round_trip;
using harness::service;
using harness::since;
using harness::steady;
using namespace std::chrono_literals;

/// The latest-posts table the index must show for these records.
std::string table_of(const std::vector<store::EncryptedPost>& records) {
  std::string rows;
  for (const auto& r : records) harness::append_index_row(rows, r.date, r.id);
  return harness::index_table(rows);
}

/// A record written straight into the store, with the password that opens it.
struct seeded {
  store::EncryptedPost record;
  std::string password;
  std::string text;
};

seeded seed(const service& svc, std::uint64_t id, std::string text) {
  const std::string password = "seed" + std::string(60, static_cast<char>('a' + id % 26));
  seeded s{{"seeder", cipher::encrypt(text, password), "01/02/2024@03:04:05", id}, password, std::move(text)};
  EXPECT_TRUE(store::append_post(s.record, svc.files() / "posts.json"));
  return s;
}

// File attributes ----------------------------------------------------------------

/// Sets a file-system attribute (immutable, append-only) on a file or directory
/// and clears it again when it goes out of scope, so that the service's
/// directory can be removed. Declare it after the service it guards.
class attribute {
 public:
  attribute(fs::path path, int flag) : path_(std::move(path)), flag_(flag) { set_ = change(true); }
  attribute(const attribute&) = delete;
  attribute& operator=(const attribute&) = delete;
  ~attribute() {
    if (set_) change(false);
  }
  /// False where the file system has no such attributes (tmpfs, for one).
  [[nodiscard]] bool set() const noexcept { return set_; }

 private:
  bool change(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? flags | flag_ : flags & ~flag_;
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  fs::path path_;
  int flag_;
  bool set_ = false;
};

/// What is at `path`, to tell whether a request changed it: the bytes of a
/// file, the target of a symlink, the entries of a directory.
std::string snapshot(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return "(absent)";
  if (fs::is_symlink(st)) return "symlink to " + fs::read_symlink(path, ec).string();
  if (fs::is_directory(st)) {
    std::string entries = "directory:";
    for (const auto& e : fs::directory_iterator(path, ec)) entries += " " + e.path().filename().string();
    return entries;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The store and Files/ in states the service cannot write or read ----------------

struct store_fault {
  const char* what;
  /// Makes the fault; an empty result, or the reason this machine cannot make it.
  std::function<std::string(service&, std::vector<seeded>&, std::vector<std::unique_ptr<attribute>>&)> arrange;
  std::string_view save_error;  ///< empty: the post is saved
  std::string_view read_error;  ///< empty: the store loads
  fs::path watched;             ///< relative to the working directory; must not change unless a post is saved
};

void with_templates(service& s) {
  s.write_file("Files/header.html", harness::titled_header_html);
  s.write_file("Files/index.html", harness::form_index_html);
}

std::vector<store_fault> store_faults() {
  return {
      {"a plain file where Files/ should be",
       [](service& s, auto&, auto&) {
         fs::remove_all(s.files());
         s.write_file("Files", "not a directory\n");
         return std::string();
       },
       "Not a directory (os error 20)", "", "Files"},
      {"a directory where the store should be",
       [](service& s, auto&, auto&) {
         with_templates(s);
         fs::create_directory(s.files() / "posts.json");
         return std::string();
       },
       "Is a directory (os error 21)", "Is a directory (os error 21)", "Files/posts.json"},
      {"a store that is a symlink to itself",
       [](service& s, auto&, auto&) {
         with_templates(s);
         fs::create_symlink("posts.json", s.files() / "posts.json");
         return std::string();
       },
       "Too many levels of symbolic links (os error 40)", "Too many levels of symbolic links (os error 40)",
       "Files/posts.json"},
      {"an immutable Files/ without a store",
       [](service& s, auto&, auto& attrs) {
         with_templates(s);
         attrs.push_back(std::make_unique<attribute>(s.files(), FS_IMMUTABLE_FL));
         return attrs.back()->set() ? std::string() : std::string("no immutable attribute on this file system");
       },
       "Operation not permitted (os error 1)", "", "Files"},
      {"an immutable store with one post",
       [](service& s, auto& seeds, auto& attrs) {
         with_templates(s);
         seeds.push_back(seed(s, 17, "kept as it was"));
         attrs.push_back(std::make_unique<attribute>(s.files() / "posts.json", FS_IMMUTABLE_FL));
         return attrs.back()->set() ? std::string() : std::string("no immutable attribute on this file system");
       },
       "Operation not permitted (os error 1)", "", "Files/posts.json"},
      // The service only ever appends, so a file that refuses everything else takes its posts.
      {"an append-only store with one post",
       [](service& s, auto& seeds, auto& attrs) {
         with_templates(s);
         seeds.push_back(seed(s, 18446744073709551615u, "older post"));
         attrs.push_back(std::make_unique<attribute>(s.files() / "posts.json", FS_APPEND_FL));
         return attrs.back()->set() ? std::string() : std::string("no append-only attribute on this file system");
       },
       "", "", "Files/posts.json"},
  };
}

class store_that_cannot_be_written_or_read : public ::testing::TestWithParam<store_fault> {};

void PrintTo(const store_fault& row, std::ostream* out) { *out << row.what; }

std::string fault_name(const ::testing::TestParamInfo<store_fault>& row) {
  std::string name = row.param.what;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(faults, store_that_cannot_be_written_or_read, ::testing::ValuesIn(store_faults()), fault_name);

TEST_P(store_that_cannot_be_written_or_read, is_answered_and_told_and_left_as_it_is) {
  const store_fault& r = GetParam();
  service svc;
  std::vector<seeded> seeds;
  std::vector<std::unique_ptr<attribute>> attrs;  // after svc: cleared before its directory goes
  if (const auto cannot = r.arrange(svc, seeds, attrs); !cannot.empty()) GTEST_SKIP() << cannot;
  const std::string before = snapshot(svc.dir() / r.watched);
  const std::string header = svc.read_file("Files/header.html");
  const std::string index = svc.read_file("Files/index.html");
  ASSERT_TRUE(svc.start());
  std::string lines;

  const std::string text = "a text\nwith \xC3\xA9 and <tags>";
  const auto saved = round_trip(harness::form_post("poster", text));
  ASSERT_TRUE(saved);
  std::optional<harness::post_link> link;
  if (r.save_error.empty()) {
    EXPECT_EQ(saved->status, 200u);
    link = harness::find_link(saved->body);
    EXPECT_TRUE(link) << harness::printable(saved->body);
  } else {
    EXPECT_EQ(saved->status, 500u);
    EXPECT_EQ(saved->reason, "Internal Server Error");
    EXPECT_EQ(saved->body, header + std::string(harness::not_saved_text));
    EXPECT_EQ(saved->count("content-type"), 0u);
    lines += "Could not save the post, got " + std::string(r.save_error) + "\n";
  }

  const auto page = round_trip(get_from("/"));
  ASSERT_TRUE(page);
  const std::string view_target =
      seeds.empty() ? "/decrypt/5/nothing" : "/decrypt/" + std::to_string(seeds[0].record.id) + "/" + seeds[0].password;
  const auto view = round_trip(get_from(view_target));
  ASSERT_TRUE(view);
  if (r.read_error.empty()) {
    auto all = store::get_all_posts(svc.files() / "posts.json");
    ASSERT_TRUE(all) << all.error().description;
    EXPECT_EQ(all->records.size(), seeds.size() + (link ? 1 : 0));
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->body, index + table_of(all->records) + std::string(harness::index_page_end));
    EXPECT_EQ(view->status, 200u);
    EXPECT_EQ(view->body, seeds.empty() ? header + std::string(harness::no_such_post_text) : seeds[0].text + "\n");
  } else {
    for (const auto* a : {&*page, &*view}) {
      EXPECT_EQ(a->status, 500u);
      EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->body, harness::store_unreadable_text);
      lines += "Could not read the post store, got " + std::string(r.read_error) + "\n";
    }
  }
  if (link) {
    const auto fresh = round_trip(get_from(link->path));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->body, text + "\n");
  }

  // Whatever the store's state, the service goes on answering.
  const auto other = round_trip(get_from("/nope"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, lines);
  const std::string after = snapshot(svc.dir() / r.watched);
  if (link) {
    EXPECT_TRUE(after.starts_with(before)) << "the store was rewritten, not appended to";
    EXPECT_GT(after.size(), before.size());
  } else {
    EXPECT_EQ(after, before);
  }
}

// What a failed write leaves: the first part of a line, without its line feed.
TEST(faults, torn_last_line_makes_the_store_unreadable_and_stays_as_it_is) {
  service svc;
  svc.write_file("Files/header.html", harness::titled_header_html);
  const seeded first = seed(svc, 41, "whole");
  std::string torn;
  store::append_line(torn, store::EncryptedPost{"SECRETNAME", cipher::encrypt("lost", first.password), "02/02/2024@02:02:02", 42});
  torn.resize(torn.size() / 2);
  {
    std::ofstream out(svc.files() / "posts.json", std::ios::binary | std::ios::app);
    out << torn;
  }
  // Fresh, a cut-off last line may be an append still under way and is left
  // out of a load; a torn line is one the file has kept for a while.
  ASSERT_TRUE(harness::date_change(svc.files() / "posts.json", -10));
  const std::string before = svc.read_file("Files/posts.json");
  ASSERT_TRUE(svc.start());

  const auto page = round_trip(get_from("/"));
  const auto view = round_trip(get_from("/decrypt/41/" + first.password));
  for (const auto& a : {page, view}) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500u);
    EXPECT_EQ(a->body, harness::store_unreadable_text);
  }
  EXPECT_EQ(svc.read_file("Files/posts.json"), before);

  // The append goes on at the end of the file; nothing before it is rewritten.
  const auto saved = round_trip(harness::form_post("next", "after the tear"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
  const std::string after = svc.read_file("Files/posts.json");
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_TRUE(after.ends_with("}\n"));

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  // One line per failed load, naming the torn line and nothing of its contents.
  const std::string& err = end.stderr_text;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, ::testing::StartsWith("Could not read the post store, got line 2"));
  EXPECT_THAT(err, ::testing::HasSubstr("\nCould not read the post store, got line 2"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("SECRETNAME")));
}

// A FIFO in place of the store: opening it blocks until the other end is opened,
// which must not hold up a worker thread and every connection it serves.
TEST(faults, fifo_in_place_of_the_store_stalls_no_worker) {
  service svc;
  svc.write_file("Files/header.html", harness::titled_header_html);
  const fs::path fifo = svc.files() / "posts.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(svc.start());

  const auto page = round_trip(get_from("/"), 3s);
  const auto saved = round_trip(harness::form_post("n", "into a pipe"), 3s);
  // Whatever is stuck gets its other end, so that the stop below is not held up.
  if (const int both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); both >= 0) {
    std::this_thread::sleep_for(200ms);
    ::close(both);
  }
  EXPECT_TRUE(page) << "GET / got no answer: its worker is stuck opening the FIFO";
  if (page) {
    EXPECT_EQ(page->status, 500u);
    EXPECT_EQ(page->body, harness::store_unreadable_text);
  }
  EXPECT_TRUE(saved) << "POST / got no answer: its worker is stuck opening the FIFO";
  if (saved) {
    EXPECT_EQ(saved->status, 500u);
    EXPECT_EQ(saved->body, std::string(harness::titled_header_html) + std::string(harness::not_saved_text));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_THAT(end.stderr_text, ::testing::HasSubstr("Could not read the post store, got "));
  EXPECT_THAT(end.stderr_text, ::testing::HasSubstr("Could not save the post, got "));
}

// Templates that are no text -------------------------------------------------------

TEST(faults, templates_that_are_no_text_count_as_empty) {
  struct row {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const row rows[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"an invalid byte", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "<html>\xFF<body>\n"; }},
      {"a sequence cut at the end", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "<body>\xE2\x82"; }},
      {"an encoded surrogate", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "<body>\xED\xA0\x80"; }},
      {"a FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a symlink to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  service svc;
  ASSERT_TRUE(svc.start());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (const char* name : {"index.html", "header.html"}) {
      std::error_code ec;
      fs::remove_all(svc.files() / name, ec);
      r.make(svc.files() / name);
    }
    const auto saved = round_trip(harness::form_post("n", "t"), 3s);
    ASSERT_TRUE(saved) << "no answer to the submission";
    EXPECT_EQ(saved->status, 200u);
    EXPECT_TRUE(saved->body.starts_with("\nPost saved <a href=\"http://127.0.0.1:8080/decrypt/"))
        << harness::printable(saved->body.substr(0, 80));
    const auto link = harness::find_link(saved->body);
    ASSERT_TRUE(link);

    const auto view = round_trip(get_from(link->path, "Mozilla/5.0"), 3s);
    ASSERT_TRUE(view) << "no answer to the view";
    EXPECT_TRUE(view->body.starts_with("\n<b>Save the link to this page !")) << harness::printable(view->body.substr(0, 80));
    const auto missing = round_trip(get_from("/decrypt/1/x"), 3s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->body, harness::no_such_post_text);

    const auto page = round_trip(get_from("/"), 3s);
    ASSERT_TRUE(page) << "no answer to the index";
    auto all = store::get_all_posts(svc.files() / "posts.json");
    ASSERT_TRUE(all);
    EXPECT_EQ(page->body, table_of(all->records) + std::string(harness::index_page_end));
  }
  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// Clients that vanish halfway ------------------------------------------------------

/// Closes the connection with a reset rather than an orderly end.
void reset(client& c) {
  const linger hard{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(c.fd(), SHUT_RDWR);
}

TEST(faults, clients_that_vanish_halfway_leave_nothing_behind) {
  service svc;
  // A large index, so that its answer is still being written when the client goes.
  std::string big_index(harness::plain_index_html);
  while (big_index.size() < (4u << 20)) big_index += "<p>" + std::string(1000, 'x') + "</p>\n";
  svc.write_file("Files/index.html", big_index);
  ASSERT_TRUE(svc.start());

  const std::string big_post = harness::form_post("n", std::string(600000, 'q'));
  const std::string get_index = harness::get("/");
  struct row {
    const char* what;
    std::function<void(client&)> act;
  };
  const row rows[] = {
      {"half a head, then an orderly close", [&](client& c) { c.send(get_index.substr(0, 12)); }},
      {"half a head, then a reset",
       [&](client& c) {
         c.send(get_index.substr(0, 12));
         reset(c);
       }},
      {"a third of a body, then an orderly close",
       [&](client& c) { c.send(std::string_view(big_post).substr(0, big_post.size() / 3)); }},
      {"a third of a body, then a reset",
       [&](client& c) {
         c.send(std::string_view(big_post).substr(0, big_post.size() / 3));
         std::this_thread::sleep_for(50ms);
         reset(c);
       }},
      {"the start of an answer, then a reset",
       [&](client& c) {
         c.send(get_index);
         pollfd p{c.fd(), POLLIN, 0};
         char some[4096];
         if (::poll(&p, 1, 2000) == 1) ::recv(c.fd(), some, sizeof some, 0);
         reset(c);
       }},
      {"forty pipelined requests, none read",
       [&](client& c) {
         std::string burst;
         for (int i = 0; i < 40; ++i) burst += get_index;
         c.send(burst);
       }},
  };
  // Each shape forty times at once, across all the workers.
  std::vector<std::thread> threads;
  for (const auto& r : rows) {
    for (int i = 0; i < 40; ++i) {
      threads.emplace_back([&r] {
        auto c = client::connect();
        if (c) r.act(*c);
      });
    }
  }
  for (auto& t : threads) t.join();

  // Generous: under ThreadSanitizer the workers may still be building the 4 MB
  // pages of the vanished clients' requests.
  const auto page = round_trip(get_index, 30s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, big_index + table_of({}) + std::string(harness::index_page_end));
  const auto saved = round_trip(harness::form_post("n", "whole"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u);
  auto all = store::get_all_posts(svc.files() / "posts.json");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->records.size(), 1u) << "a cut body was stored";

  // A graceful stop waits for open connections: one left over from the
  // vanished clients would hold it up to its 30 s limit.
  const auto start = steady::now();
  const auto end = svc.stop(SIGTERM, 15s);
  EXPECT_LT(since(start), 10s);
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// Stop signals with requests under way ----------------------------------------------

TEST(faults, term_gives_every_request_under_way_its_whole_answer) {
  service svc;
  std::string big_index(harness::plain_index_html);
  while (big_index.size() < (8u << 20)) big_index += std::string(1023, 'i') + "\n";
  svc.write_file("Files/index.html", big_index);
  ASSERT_TRUE(svc.start());

  struct under_way {
    const char* what;
    client c;
    std::string rest;     ///< sent after the signal
    std::string content;  ///< of a post, empty for a view
    /// Whether the answer's head goes out after the signal, and so says close.
    bool says_close = true;
  };
  std::vector<under_way> pending;
  const auto connect = [] {
    auto c = client::connect();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  };
  for (int i = 0; i < 8; ++i) {
    const std::string request = get_from("/decrypt/" + std::to_string(i) + "/x");
    pending.push_back({"half a head", connect(), request.substr(request.size() / 2), ""});
    ASSERT_TRUE(pending.back().c.send(request.substr(0, request.size() / 2)));
  }
  for (int i = 0; i < 8; ++i) {
    const std::string content = "post " + std::to_string(i) + " " + std::string(300000, static_cast<char>('a' + i));
    const std::string request = harness::form_post("n", content);
    pending.push_back({"half a body", connect(), request.substr(request.size() / 2), content});
    ASSERT_TRUE(pending.back().c.send(request.substr(0, request.size() / 2)));
  }
  // Answers of 8 MB that no client has begun to read: their writes are stuck.
  for (int i = 0; i < 4; ++i) {
    pending.push_back({"a large answer unread", connect(), "", "", false});
    ASSERT_TRUE(pending.back().c.send(harness::get("/")));
  }
  // Every request is under way: its bytes so far are read, or its answer has begun.
  for (const auto& u : pending) {
    SCOPED_TRACE(u.what);
    if (u.says_close) {
      ASSERT_TRUE(harness::read_everything_sent(svc.pid(), u.c, 10s));
    } else {
      ASSERT_TRUE(harness::answer_begun(u.c, 10s));
    }
  }

  ASSERT_TRUE(svc.signal(SIGTERM));
  // The stop has begun once the listener is gone; one that did not wait for
  // the requests under way would end the process 300 ms later.
  ASSERT_TRUE(harness::eventually([&] { return !svc.listening(); }));
  ASSERT_FALSE(harness::eventually([&] { return !svc.running(); }, 1s))
      << "the stop did not wait for the requests under way";

  std::vector<std::future<std::string>> results;
  for (auto& u : pending) {
    results.push_back(std::async(std::launch::async, [&u]() -> std::string {
      if (!u.rest.empty() && !u.c.send(u.rest)) return "the rest could not be sent";
      const auto r = u.c.receive_response(10s);
      if (!r) return "no whole answer";
      if (r->status != 200u) return "status " + std::to_string(r->status);
      if (u.says_close && r->header("connection") != std::optional<std::string>("close")) return "no connection: close";
      // An answer whose head went out before the signal did not say close: its
      // connection is idle after it and closes at its keep-alive time (5 s),
      // serving whatever request comes first.
      if (!u.c.closed_by_peer(u.says_close ? 3s : 8s)) return "left open after the answer";
      if (u.content.empty()) return "";
      const auto link = harness::find_link(r->body);
      return link ? link->password + " " + std::to_string(link->id) : "no link in " + harness::printable(r->body);
    }));
  }
  std::map<std::uint64_t, std::string> posted;  // id -> password
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(pending[i].what);
    const std::string outcome = results[i].get();
    if (pending[i].content.empty()) {
      EXPECT_EQ(outcome, "");
      continue;
    }
    const auto space = outcome.find(' ');
    ASSERT_EQ(space, 64u) << outcome;
    posted[std::stoull(outcome.substr(space + 1))] = outcome.substr(0, space);
  }

  const auto end = svc.wait(10s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
  auto all = store::get_all_posts(svc.files() / "posts.json");
  ASSERT_TRUE(all) << all.error().description;
  ASSERT_EQ(all->records.size(), 8u);
  for (const auto& r : all->records) {
    ASSERT_EQ(posted.count(r.id), 1u) << r.id;
    const auto text = cipher::decrypt(r.crypt, posted[r.id]);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("post ")) << text->substr(0, 20);
    EXPECT_EQ(text->size(), 300000u + 7u);
  }
}

TEST(faults, int_under_load_stops_within_moments_and_leaves_whole_lines) {
  service svc;
  svc.write_file("Files/index.html", harness::form_index_html);
  ASSERT_TRUE(svc.start());

  std::atomic<bool> stopping = false;
  std::atomic<int> answered = 0;
  std::mutex guard;
  std::vector<harness::post_link> links;
  std::vector<std::thread> load;
  for (int t = 0; t < 32; ++t) {
    load.emplace_back([&, t] {
      for (int n = 0; !stopping; ++n) {
        auto c = client::connect(harness::service_port, 500ms);
        if (!c) continue;
        // Keep-alive rounds of views, indexes and posts of a few kilobytes.
        for (int k = 0; k < 20 && !stopping; ++k) {
          const bool post = (t + k) % 3 == 0;
          const std::string request =
              post ? harness::form_post("n", std::string(static_cast<std::size_t>(1000 + 37 * t + k), 'p'))
                   : (k % 2 == 0 ? get_from("/") : get_from("/decrypt/" + std::to_string(n) + "/x"));
          if (!c->send(request)) break;
          const auto r = c->receive_response(3s);
          if (!r) break;
          ++answered;
          if (post && r->status == 200u) {
            if (auto l = harness::find_link(r->body)) {
              const std::scoped_lock lock(guard);
              links.push_back(*l);
            }
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  const int before_signal = answered;
  const auto start = steady::now();
  const auto end = svc.stop(SIGINT, 5s);
  const auto took = since(start);
  stopping = true;
  for (auto& t : load) t.join();

  EXPECT_GT(before_signal, 100) << "there was no load to speak of";
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_FALSE(end.timed_out);
  // The controller's 300 ms pause and the process's own exit, with room for a busy machine.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  std::cout << "SIGINT after " << before_signal << " answers: exited after " << took.count() << " ms\n";

  // A forced stop cuts connections, never a line of the store.
  const std::string file = svc.read_file("Files/posts.json");
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.ends_with("\n"));
  auto all = store::get_all_posts(svc.files() / "posts.json");
  ASSERT_TRUE(all) << all.error().description;
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), all->records.size());
  EXPECT_GE(all->records.size(), links.size());
  std::map<std::uint64_t, const store::EncryptedPost*> by_id;
  for (const auto& r : all->records) by_id.emplace(r.id, &r);
  for (const auto& l : links) {
    const auto it = by_id.find(l.id);
    ASSERT_NE(it, by_id.end()) << "an answered post is not in the store";
    EXPECT_TRUE(cipher::decrypt(it->second->crypt, l.password));
  }
}

}  // namespace
}  // namespace tolvek
