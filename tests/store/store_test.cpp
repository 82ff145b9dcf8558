#include "store/detail/whole_reads.hpp"
#include "store/paged_table.hpp"
#include "store/store.hpp"

#include "support/index_table.hpp"
#include "support/store_lines.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using harness::line_of;

const std::string head = "\n<table title=\"Latest Posts\">\n<caption>Latest Posts</caption>\n";
const std::string date = "05/03/2024@14:07:09";

// A fresh directory with an empty Files/ in it, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_ / "Files"); }

  [[nodiscard]] fs::path store() const { return root_ / "Files" / "posts.json"; }

  void put(const std::string& bytes) const {
    std::ofstream out(store(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  /// Dates the store's last change ten seconds back, so that an unfinished last
  /// line in it no longer passes for an append under way.
  void settle() const { date_change(-10); }
  /// Sets the store's modification time this many seconds from now.
  void date_change(std::int64_t seconds) const { ASSERT_TRUE(harness::date_change(store(), seconds)); }
  [[nodiscard]] std::string contents() const {
    std::ifstream in(store(), std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(store())), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  harness::temp_dir dir_;
  const fs::path root_ = dir_.path();
};

// ---------------------------------------------------------------------------
// append_post

TEST_F(StoreTest, AppendCreatesTheFileWithOneLine) {
  const EncryptedPost post{"Ann", "QUJD", date, 42};
  ASSERT_TRUE(append_post(post, store()));
  EXPECT_EQ(contents(), R"({"name":"Ann","crypt":"QUJD","date":"05/03/2024@14:07:09","id":42})" "\n");
}

TEST_F(StoreTest, AppendUsesTheFixedPathUnderTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const auto done = append_post({"Ann", "QUJD", date, 42});
  fs::current_path(before);
  ASSERT_TRUE(done);
  EXPECT_EQ(contents(), line_of({"Ann", "QUJD", date, 42}));
}

TEST_F(StoreTest, AppendsKeepEarlierLinesAndDuplicateIds) {
  const EncryptedPost first{"Ann", "QUJD", date, 9};
  const EncryptedPost second{"Bo", "WFla", date, 9};
  put("left by an earlier build\n");
  ASSERT_TRUE(append_post(first, store()));
  ASSERT_TRUE(append_post(second, store()));
  EXPECT_EQ(contents(), "left by an earlier build\n" + line_of(first) + line_of(second));
}

TEST_F(StoreTest, NewFileGetsMode0666LessTheUmask) {
  struct mode_case {
    mode_t umask;
    mode_t mode;
  };
  for (const auto& c : {mode_case{0, 0666}, mode_case{022, 0644}, mode_case{077, 0600}}) {
    SCOPED_TRACE(c.umask);
    fs::remove(store());
    const mode_t old = ::umask(c.umask);
    const auto done = append_post({"", "", "", 1}, store());
    ::umask(old);
    ASSERT_TRUE(done);
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

TEST_F(StoreTest, AppendFailuresCarryTheSystemMessage) {
  const EncryptedPost post{"Ann", "QUJD", date, 42};
  // The directory is missing: nothing may be created.
  fs::remove(root_ / "Files");
  auto missing = append_post(post, store());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().line, 0u);
  EXPECT_FALSE(fs::exists(root_ / "Files"));

  // A directory where the file should be.
  fs::create_directories(store());
  auto directory = append_post(post, store());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().description, "Is a directory (os error 21)");

  // A full disk.
  fs::remove(store());
  fs::create_symlink("/dev/full", store());
  auto full = append_post(post, store());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().description, "No space left on device (os error 28)");
}

// Runs `what` in a forked child once `prepare` has set the child up, and returns
// the text it reports; empty when `prepare` fails.
std::string in_child(const std::function<bool(int report_fd)>& prepare, const std::function<std::string()>& what) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!prepare(fds[1])) ::_exit(0);
    const std::string said = what();
    const ssize_t ignored = ::write(fds[1], said.data(), said.size());
    static_cast<void>(ignored);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    said.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// Runs `what` in a child process that has given up root's rights, so that file
// permissions apply, and returns the text it reports.
std::string as_unprivileged(const std::function<std::string()>& what) {
  return in_child(
      [](int) {
        constexpr uid_t nobody = 65534;
        return ::geteuid() != 0 || (::setgid(nobody) == 0 && ::setuid(nobody) == 0);
      },
      what);
}

// Runs `what` in a child process in which every write() to a file (any
// descriptor but the standard ones and the pipe back) succeeds without taking
// a byte, as a device or a network file system may, and returns the text it
// reports; empty where the machine has no seccomp filters.
std::string with_writes_that_take_nothing(const std::function<std::string()>& what) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return {};
#endif
  const auto take_nothing = [](int report_fd) {
    const auto spared = static_cast<std::uint32_t>(report_fd);
    // ERRNO with the value 0 makes the call return 0: a write of no bytes.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, spared, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
  };
  return in_child(take_nothing, what);
}

TEST_F(StoreTest, WriteThatTakesNoByteFailsTheAppend) {
  const std::string said = with_writes_that_take_nothing([&] {
    auto done = append_post({"Ann", "QUJD", date, 42}, store());
    return done ? std::string("appended") : done.error().description;
  });
  if (said.empty()) GTEST_SKIP() << "no seccomp filters on this machine";
  EXPECT_EQ(said, "failed to write whole buffer");
  EXPECT_EQ(contents(), "");
}

TEST_F(StoreTest, PermissionsAreHeldToWithoutRootsRights) {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "Files", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string line = line_of({"Ann", "QUJD", date, 42});
  put(line);

  fs::permissions(store(), fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(as_unprivileged([&] {
              auto done = append_post({"", "", "", 1}, store());
              return done ? std::string("appended") : done.error().description;
            }),
            "Permission denied (os error 13)");
  EXPECT_EQ(contents(), line);
  EXPECT_EQ(as_unprivileged([&] {
              auto all = get_all_posts(store());
              return all ? std::to_string(all->records.size()) : all.error().description;
            }),
            "1");

  fs::permissions(store(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(as_unprivileged([&] {
              auto all = get_all_posts(store());
              return all ? std::string("read") : all.error().description;
            }),
            "Permission denied (os error 13)");
}

std::atomic<int> alarms{0};
extern "C" void count_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

// Writes into a pipe that is drained slowly, while a timer keeps interrupting the
// writer: the line must still arrive whole, through partial writes and EINTR.
TEST_F(StoreTest, AppendWritesTheRestAfterInterruptedAndPartialWrites) {
  const fs::path fifo = root_ / "Files" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const EncryptedPost big{std::string(4 * 1024 * 1024, 'n'), "QUJD", date, 1};

  // Both ends are open before the append: append_post opens without waiting,
  // so a FIFO without a reader fails at once. The extra writer keeps the reader
  // from seeing the end of the data before append_post has opened its side.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int holder = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_RDONLY), 0);

  std::string received;
  std::thread reader([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      ::usleep(50);
    }
    ::close(fd);
  });

  struct sigaction action {};
  action.sa_handler = count_alarm;  // no SA_RESTART: writes come back early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  alarms = 0;
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  const auto done = append_post(big, fifo);
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(holder);
  reader.join();

  // The whole line went through, and the append still fails: a FIFO keeps
  // nothing that a page could read back.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().description, "the store is a FIFO, not a regular file");
  EXPECT_GT(alarms.load(), 0) << "the writer was never interrupted, so this proves nothing";
  EXPECT_EQ(received, line_of(big));
}

// ---------------------------------------------------------------------------
// get_all_posts and the passes built on the same reading

TEST_F(StoreTest, NoFileIsTheEmptyStore) {
  const std::string empty_table = head + "</table>";
  struct empty_case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<empty_case> cases{
      {"no file", [] {}},
      {"empty file", [&] { put(""); }},
      {"no Files directory", [&] { fs::remove(root_ / "Files"); }},
      {"Files is a plain file", [&] {
         fs::remove(root_ / "Files");
         std::ofstream(root_ / "Files") << "not a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "Files");
    fs::create_directory(root_ / "Files");
    c.arrange();
    auto all = get_all_posts(store());
    ASSERT_TRUE(all) << all.error().description;
    EXPECT_TRUE(all->records.empty());
    EXPECT_EQ(all->table, empty_table);
    auto table = get_posts_table(store());
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, empty_table);
    auto found = find_post(1, store());
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
}

TEST_F(StoreTest, OneRecordGivesTheExactTable) {
  put(line_of({"Ann", "QUJD", date, 42}));
  auto all = get_all_posts(store());
  ASSERT_TRUE(all) << all.error().description;
  EXPECT_EQ(all->records, (std::vector<EncryptedPost>{{"Ann", "QUJD", date, 42}}));
  EXPECT_EQ(all->table,
            "\n<table title=\"Latest Posts\">\n<caption>Latest Posts</caption>\n" +
                harness::index_row("05/03/2024@14:07:09", 42) + "</table>");
}

TEST_F(StoreTest, RecordsAndRowsFollowTheFile) {
  const std::vector<EncryptedPost> posts{
      {"first", "QQ==", "01/01/2024@00:00:00", 18446744073709551615ULL},
      {"second", "Qg==", "02/01/2024@00:00:00", 0},
      {"third", "Qw==", "03/01/2024@00:00:00", 0},
  };
  std::string text;
  for (const auto& p : posts) {
    text += line_of(p);
  }
  put(text);
  auto all = get_all_posts(store());
  ASSERT_TRUE(all) << all.error().description;
  EXPECT_EQ(all->records, posts);
  EXPECT_EQ(all->table, head +
                            harness::index_row("01/01/2024@00:00:00", 18446744073709551615ULL) +
                            harness::index_row("02/01/2024@00:00:00", 0) + harness::index_row("03/01/2024@00:00:00", 0) +
                            "</table>");
  EXPECT_THAT(all->table, ::testing::Not(HasSubstr("first")));
}

TEST_F(StoreTest, DatesAreEscapedInTheTableOnly) {
  struct date_case {
    std::string date;
    std::string cell;
  };
  const std::vector<date_case> cases{
      {"a<b", "a&lt;b"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"0123456789abcdef<", "0123456789abcdef&lt;"},
      {"<0123456789abcdef", "&lt;0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef>", "0123456789abcdef0123456789abcdef&gt;"},
      {"0123456789abcdef'0123456789abcdef0", "0123456789abcdef&#39;0123456789abcdef0"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    put(line_of({"", "", c.date, 5}));
    auto all = get_all_posts(store());
    ASSERT_TRUE(all) << all.error().description;
    EXPECT_EQ(all->records.at(0).date, c.date);
    EXPECT_EQ(all->table, head + harness::index_row(c.cell, 5) + "</table>");
  }
}

TEST_F(StoreTest, FileLevelFaults) {
  const std::string a = line_of({"Ann", "QUJD", date, 42});
  struct fault_case {
    const char* what;
    std::string text;
    std::string description;
    std::size_t line;
  };
  const std::vector<fault_case> cases{
      {"blank line", a + "\n" + a, "line 2: empty line", 2},
      {"extra LF at the end", a + "\n", "line 2: empty line", 2},
      {"spaces line", a + "   \n" + a, "line 2: white space only", 2},
      {"byte order mark", "\xEF\xBB\xBF" + a, "line 1: starts with a byte order mark", 1},
      {"not UTF-8", a + "{\"name\":\"\xe9\",\"crypt\":\"\",\"date\":\"\",\"id\":1}\n", "line 2: not valid UTF-8", 2},
      {"cut-off last line", a + a.substr(0, 30), "line 2: not valid JSON", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.text);
    settle();
    auto all = get_all_posts(store());
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error().description, ::testing::StartsWith(c.description));
    EXPECT_EQ(all.error().line, c.line);
    // Every reading of the store fails the same way.
    auto table = get_posts_table(store());
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().description, all.error().description);
    auto page = append_posts_table("<body>", store());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().description, all.error().description);
    auto found = find_post(42, store());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().description, all.error().description);
    auto visit = visit_posts([](const post_view&) {}, store());
    ASSERT_FALSE(visit);
    EXPECT_EQ(visit.error().description, all.error().description);
    EXPECT_EQ(contents(), c.text) << "a failed reading changed the file";
  }
}

TEST_F(StoreTest, DirectoryInPlaceOfTheStoreFails) {
  fs::create_directory(store());
  auto all = get_all_posts(store());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().description, "Is a directory (os error 21)");
  EXPECT_EQ(all.error().line, 0u);
}

TEST_F(StoreTest, CrLfAndMissingFinalLfLoadLikeLf) {
  const EncryptedPost a{"Ann", "QUJD", date, 42};
  const EncryptedPost b{"Bo", "WFla", date, 7};
  put(line_of(a) + line_of(b));
  auto plain = get_all_posts(store());
  ASSERT_TRUE(plain);
  const auto crlf = [](std::string line) { return line.replace(line.size() - 1, 1, "\r\n"); };
  const std::string la = crlf(line_of(a));
  const std::string lb = crlf(line_of(b));
  for (const std::string& text : {la + lb, la + lb.substr(0, lb.size() - 2)}) {
    put(text);
    auto got = get_all_posts(store());
    ASSERT_TRUE(got) << got.error().description;
    EXPECT_EQ(got->records, plain->records);
    EXPECT_EQ(got->table, plain->table);
  }
}

TEST_F(StoreTest, OtherPassesAgreeWithGetAllPosts) {
  const std::vector<EncryptedPost> posts{
      {"Ann", "QUJD", date, 42}, {"Bo", "WFla", date, 7}, {"Cy", "Qw==", date, 42}, {"Di", "RA==", "<", 1}};
  std::string text;
  for (const auto& p : posts) {
    text += line_of(p);
  }
  put(text);
  auto all = get_all_posts(store());
  ASSERT_TRUE(all);

  std::vector<EncryptedPost> visited;
  ASSERT_TRUE(visit_posts([&](const post_view& v) { visited.push_back(v.to_post()); }, store()));
  EXPECT_EQ(visited, all->records);

  auto table = get_posts_table(store());
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, all->table);
  // Written after a page's text, the table keeps that text in front of it.
  auto page = append_posts_table("<body>", store());
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<body>" + all->table);

  struct find_case {
    std::uint64_t id;
    std::optional<EncryptedPost> found;
  };
  for (const auto& c : {find_case{42, posts[0]}, find_case{7, posts[1]}, find_case{1, posts[3]}, find_case{8, {}}}) {
    SCOPED_TRACE(c.id);
    auto found = find_post(c.id, store());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.found);
  }
}

// Ids of every length the fast path reads in its own way, and the two sides of
// the largest: each pass takes the same ones, the table shows their digits and
// a view finds each by its value.
// Ids of one digit repeated share every word of their digits with the same
// digit one fewer or one more times: only their lengths tell them apart.
TEST_F(StoreTest, AViewTellsIdsApartByTheirLengthAlone) {
  const std::vector<std::string> ids{"11111111111111111", "111111111111111111", "1111111111111111111",
                                     "11111111111111111111"};
  for (std::size_t stored = 0; stored < ids.size(); ++stored) {
    SCOPED_TRACE(ids[stored]);
    put(line_of({"Ann", "QUJD", date, std::stoull(ids[stored])}));
    for (std::size_t asked = 0; asked < ids.size(); ++asked) {
      auto found = find_post(std::stoull(ids[asked]), store());
      ASSERT_TRUE(found);
      EXPECT_EQ(found->has_value(), asked == stored) << "asked for " << ids[asked];
    }
  }
}

TEST_F(StoreTest, EveryPassTakesTheSameIds) {
  struct id_case {
    std::string digits;
    bool valid;
  };
  const std::vector<id_case> cases{
      {"0", true},
      {"7", true},
      {"1234567890123456", true},        // 16 digits
      {"12345678901234567", true},       // 17
      {"999999999999999999", true},      // 18
      {"1234567890123456789", true},     // 19
      {"10000000000000000000", true},    // 20
      {"18446744073709551615", true},    // the largest
      {"18446744073709541999", true},    // below it, with later digits above its own
      {"18446744073709551616", false},   // one above it
      {"18446744073709552000", false},
      {"99999999999999999999", false},
      {"100000000000000000000", false},  // 21 digits
      {"12345678901234:67", false},      // a byte that is no digit, in each word
      {"1234567890/234567", false},
      {"1/345678901234567", false},
      {"1844674407370955161/", false},
      {"01234567890123456", false},      // a leading zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    const std::string line = "{\"name\":\"Ann\",\"crypt\":\"QUJD\",\"date\":\"" + std::string(date) +
                             "\",\"id\":" + c.digits + "}\n";
    const std::string before = line_of({"Bo", "WFla", date, 5});
    put(before + line + line);
    auto all = get_all_posts(store());
    auto table = get_posts_table(store());
    // The index page: kept whole, and kept in part with the rest counted.
    auto page = page_posts_table("<p>", "</p>", 1 << 20, store());
    auto paged = page_posts_table("<p>", "</p>", 80, store());
    ASSERT_EQ(all.has_value(), c.valid);
    ASSERT_EQ(table.has_value(), c.valid);
    ASSERT_EQ(page.has_value(), c.valid);
    ASSERT_EQ(paged.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(table.error().line, 2U);
      EXPECT_EQ(paged.error().line, 2U);
      continue;
    }
    EXPECT_EQ(*table, all->table);
    EXPECT_EQ(page->page, "<p>" + all->table + "</p>");
    ASSERT_TRUE(paged->rest);
    EXPECT_THAT(*table, HasSubstr("<td>" + c.digits + "</td>"));
    const std::uint64_t id = std::stoull(c.digits);
    ASSERT_EQ(all->records.size(), 3U);
    EXPECT_EQ(all->records[1].id, id);
    auto found = find_post(id, store());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, all->records[1]);
    // An id that differs in one digit amid the others is another post's.
    std::string other = c.digits;
    other[other.size() / 2] = other[other.size() / 2] == '5' ? '6' : '5';
    std::uint64_t other_id = 0;
    if (std::from_chars(other.data(), other.data() + other.size(), other_id).ec == std::errc{} && other_id != 5) {
      auto not_found = find_post(other_id, store());
      ASSERT_TRUE(not_found);
      EXPECT_FALSE(*not_found) << other;
    }
  }
}

TEST_F(StoreTest, FindPostStillChecksLinesAfterTheMatch) {
  put(line_of({"Ann", "QUJD", date, 42}) + "{}\n");
  auto found = find_post(42, store());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().description, "line 2: missing field `name`");
}

// A reading that meets the first part of a line still being appended leaves that
// line for the next reading; a file that stays cut off still fails once it has
// been still for a while.
TEST_F(StoreTest, LineStillBeingAppendedIsLeftForTheNextPass) {
  const std::string first = line_of({"Ann", "QUJD", date, 42});
  const std::string second = line_of({"Bo", "WFla", date, 7});
  const std::string cut = first + second.substr(0, 20);

  put(cut);
  std::vector<EncryptedPost> visited;
  const auto finish_append = [&](const post_view& v) {
    visited.push_back(v.to_post());
    std::ofstream(store(), std::ios::binary | std::ios::app) << second.substr(20);
  };
  auto done = visit_posts(finish_append, store());
  ASSERT_TRUE(done) << done.error().description;
  EXPECT_EQ(visited, (std::vector<EncryptedPost>{{"Ann", "QUJD", date, 42}}));
  auto now = get_all_posts(store());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->records.size(), 2u);

  // Cut off a moment ago, the writer may still be copying the rest in.
  put(cut);
  auto fresh = get_all_posts(store());
  ASSERT_TRUE(fresh) << fresh.error().description;
  EXPECT_EQ(fresh->records, (std::vector<EncryptedPost>{{"Ann", "QUJD", date, 42}}));

  // Still for a while, it is a line that a failed write left behind.
  settle();
  auto stays_cut = visit_posts([](const post_view&) {}, store());
  ASSERT_FALSE(stays_cut);
  EXPECT_EQ(stays_cut.error().line, 2u);
}

// ---------------------------------------------------------------------------
// Lines cut off by a failed write, a crash or a copy taken during an append

/// The file read line by line as the operator's checker reads it.
struct line_verdicts {
  std::vector<EncryptedPost> records;  ///< the good lines, in order
  std::size_t bad = 0;
  std::size_t empty = 0;
};
line_verdicts verdicts(std::string_view text) {
  line_verdicts out;
  scan_lines(text, [&](std::size_t, std::size_t, const std::expected<post_view, std::string>& r) {
    if (r) {
      out.records.push_back(r->to_post());
    } else {
      ++out.bad;
      out.empty += r.error() == "empty line" ? 1 : 0;
    }
  });
  return out;
}

// A post appended after a line left without its end must stand on a line of its
// own, so that taking the bad line out gives it back; whatever the fragment and
// however long ago it was left. After a fragment that no append can still be
// writing, the post goes in behind a line feed of its own, which also keeps a
// whole record that only lacked its line feed; after a fragment of a moment ago,
// which may be a line still being written, it lands glued and is written again.
TEST_F(StoreTest, PostAfterAnUnfinishedLineStandsOnALineOfItsOwn) {
  const EncryptedPost kept{"Ann", "QUJD", date, 42};
  const EncryptedPost cut{"B\xc3\xa9", std::string(3000, 'Q'), date, 7};
  const EncryptedPost next{"Cy", std::string(5000, 'W'), date, 9};
  const std::string whole = line_of(cut);
  // g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
  // operator+(const char*, std::string&&) here, a known false positive (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string behind_a_line_feed = "\n" + line_of(next);
#pragma GCC diagnostic pop
  const std::string written_twice = line_of(next) + line_of(next);
  struct fragment_case {
    const char* what;
    std::string fragment;
    std::int64_t changed;  // seconds from now
    std::string appended;
    std::vector<EncryptedPost> records;  // the good lines after it
  };
  const std::vector<fragment_case> cases{
      {"cut inside the crypt, long ago", whole.substr(0, 1000), -3600, behind_a_line_feed, {kept, next}},
      {"cut inside the crypt, a moment ago", whole.substr(0, 1000), 0, written_twice, {kept, next}},
      {"cut inside a character", whole.substr(0, whole.find("\xa9")), -10, behind_a_line_feed, {kept, next}},
      {"one byte", "{", -10, behind_a_line_feed, {kept, next}},
      {"dated ahead of the clock", whole.substr(0, 20), 3600, behind_a_line_feed, {kept, next}},
      {"a whole record without its line feed", whole.substr(0, whole.size() - 1), -10, behind_a_line_feed,
       {kept, cut, next}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(line_of(kept) + c.fragment);
    date_change(c.changed);
    auto done = append_post(next, store());
    ASSERT_TRUE(done) << done.error().description;
    EXPECT_EQ(contents(), line_of(kept) + c.fragment + c.appended);
    // The salvaged store: the good lines alone.
    const line_verdicts lines = verdicts(contents());
    EXPECT_EQ(lines.records, c.records);
    EXPECT_EQ(lines.empty, 0u);
    EXPECT_EQ(lines.bad, c.records.size() == 3 ? 0u : 1u);
  }
}

// A write that stops partway, as on a full disk: the file may grow no further
// than a few bytes into the line. The part written is taken back, so that the
// store stays loadable, and the next post, once there is room again, comes back.
TEST_F(StoreTest, PostAfterAFailedWriteComesBack) {
  const EncryptedPost kept{"Ann", "QUJD", date, 42};
  const EncryptedPost big{"Bo", std::string(200'000, 'Q'), date, 7};
  const EncryptedPost next{"Cy", "WFla", date, 9};
  put(line_of(kept));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the limit a write gets EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto size = static_cast<rlim_t>(fs::file_size(store()) + 5000);
    const rlimit limit{size, size};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto done = append_post(big, store());
    ::_exit(!done && done.error().description == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write that does not fit must fail";
  ASSERT_EQ(contents(), line_of(kept)) << "the failed write left part of its line";

  ASSERT_TRUE(append_post(next, store()));
  EXPECT_EQ(contents(), line_of(kept) + line_of(next));
}

// Something other than a regular file at the store's path takes the write (or
// refuses it with its own error), but keeps nothing a page could read back: the
// append fails, saying what stands there.
TEST_F(StoreTest, AppendToSomethingElseThanAFileFails) {
  struct device_case {
    const char* device;
    const char* description;
  };
  for (const auto& c : {device_case{"/dev/null", "the store is a character device, not a regular file"},
                        device_case{"/dev/zero", "the store is a character device, not a regular file"},
                        device_case{"/dev/full", "No space left on device (os error 28)"}}) {
    SCOPED_TRACE(c.device);
    fs::remove(store());
    fs::create_symlink(c.device, store());
    const auto done = append_post({"Ann", "QUJD", date, 42}, store());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().description, c.description);
  }
}

// The store tool rewrites the live store by renaming a new file over it while it
// holds the lock. An append that waited on the lock of the old file must land in
// the new one, and one that comes after the swap too.
TEST_F(StoreTest, AppendThatWaitedOnASwappedStoreLandsInTheNewOne) {
  const EncryptedPost old_post{"Ann", "QUJD", date, 1};
  const EncryptedPost waited{"Bo", "WFla", date, 2};
  const EncryptedPost later{"Cy", "QUJD", date, 3};
  put(line_of(old_post));
  const int old_fd = ::open(store().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  ASSERT_EQ(::flock(old_fd, LOCK_EX), 0);

  std::atomic<bool> appended{false};
  std::expected<void, store_error> done;
  std::thread writer([&] {
    done = append_post(waited, store());
    appended = true;
  });
  // The writer is blocked on the lock: nothing may land while the tool holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(appended.load()) << "the append did not wait for the lock";
  const fs::path next = root_ / "Files" / "posts.json.new";
  {
    std::ofstream out(next, std::ios::binary);
    out << line_of(old_post);
  }
  fs::rename(next, store());
  ::close(old_fd);  // releases the old file's lock
  writer.join();
  ASSERT_TRUE(done) << done.error().description;
  ASSERT_TRUE(append_post(later, store()));
  EXPECT_EQ(contents(), line_of(old_post) + line_of(waited) + line_of(later));
}

// 64 writers at once, with lines from a few bytes to hundreds of kilobytes: on a
// healthy store every line stands whole; after an unfinished line, exactly one
// bad line, and still every post on a line of its own.
TEST_F(StoreTest, ConcurrentWritersNeverLeaveABlankOrGluedLine) {
  constexpr int writers = 64;
  constexpr int each = 3;
  // g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
  // operator+(const char*, std::string&&) here, a known false positive (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const auto post_of = [](int writer, int round) {
    const std::size_t size = std::size_t{1} << ((writer * each + round) % 19);  // 1 B to 256 KiB
    return EncryptedPost{"w" + std::to_string(writer), std::string(size, static_cast<char>('A' + round)), date,
                         static_cast<std::uint64_t>(writer * each + round)};
  };
#pragma GCC diagnostic pop
  for (const bool unfinished_first : {false, true}) {
    SCOPED_TRACE(unfinished_first ? "after an unfinished line" : "healthy store");
    const std::string start = line_of({"Ann", "QUJD", date, 1000}) + (unfinished_first ? "{\"name\":\"cut" : "");
    put(start);
    settle();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // All start at once, so that many see the same end of the file.
    std::latch start_together(writers);
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        start_together.arrive_and_wait();
        for (int r = 0; r < each; ++r) {
          if (!append_post(post_of(w, r), store())) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    const line_verdicts lines = verdicts(contents());
    EXPECT_EQ(lines.empty, 0u);
    EXPECT_EQ(lines.bad, unfinished_first ? 1u : 0u);
    ASSERT_EQ(lines.records.size(), std::size_t{writers * each + 1});
    std::vector<bool> seen(writers * each, false);
    for (const auto& r : lines.records) {
      if (r.id == 1000) continue;
      ASSERT_LT(r.id, seen.size());
      EXPECT_FALSE(seen[r.id]) << "post " << r.id << " twice";
      seen[r.id] = true;
      EXPECT_EQ(r, post_of(static_cast<int>(r.id) / each, static_cast<int>(r.id) % each));
    }
  }
}

// An unfinished last line that an append may still be writing is left out by
// itself: every whole line before it is read, even where the cut falls inside a
// multi-byte character and the text is checked for UTF-8 a block at a time.
TEST_F(StoreTest, FreshUnfinishedLineCutInsideACharacterHidesOnlyItself) {
  for (const std::size_t posts : {1000, 5000}) {
    SCOPED_TRACE(posts);
    std::string text;
    for (std::size_t i = 0; i < posts; ++i) text += line_of({"Ann", "QUJD", date, i});
    const std::string torn = line_of({std::string(1300, 'x') + "\xc3\xa9", "QUJD", date, 1});
    text += torn.substr(0, torn.find("\xa9"));
    put(text);
    auto all = get_all_posts(store());
    ASSERT_TRUE(all) << all.error().description;
    EXPECT_EQ(all->records.size(), posts);
    auto table = get_posts_table(store());
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, all->table);
    // Still a while, it is a cut-off line.
    settle();
    auto stays_cut = get_all_posts(store());
    ASSERT_FALSE(stays_cut);
    EXPECT_EQ(stays_cut.error().description, "line " + std::to_string(posts + 1) + ": not valid UTF-8");
  }
}

// A time of change ahead of the clock says nothing of an append under way: the
// bad last line of such a store fails the reading like any other bad line.
TEST_F(StoreTest, ChangeTimeAheadOfTheClockHidesNoBadLastLine) {
  const std::string first = line_of({"Ann", "QUJD", date, 42});
  for (const std::int64_t ahead : {1, 3600, 86'400 * 365}) {
    SCOPED_TRACE(ahead);
    put(first + first.substr(0, 30));
    date_change(ahead);
    auto all = get_all_posts(store());
    ASSERT_FALSE(all) << "the bad last line was left out as if an append were under way";
    EXPECT_EQ(all.error().line, 2u);
  }
}

/// A figure of /proc/self/status, in KiB.
std::size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

/// How far the resident memory of this process rose above where it stood while
/// `what` ran, in bytes.
std::size_t peak_growth(const std::function<void()>& what) {
  // Writing 5 resets the peak to the present figure.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kib("VmRSS");
  what();
  const std::size_t peak = status_kib("VmHWM");
  return peak > before ? (peak - before) * 1024 : 0;
}

/// What AddressSanitizer adds to the memory of a pass over a line of `size`
/// bytes: the shadow of the line (an eighth), and the shadow it writes for the
/// JSON reader's index of the line, four bytes a byte, which is allocated but
/// never touched in a build without it.
constexpr std::size_t sanitizer_share(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return size / 8 + size / 2;
#else
  return size / 16;
#endif
}

// Memory follows what is read, not what the file holds: a store of line feeds
// before a hole of zero bytes once made the pass reserve room for rows by the
// billion, and then keep the whole unfinished "line" of the hole while it
// checked the rest of the file; a line of hundreds of megabytes was held whole.
// Every pass now holds its block buffer and little else, and fails as a value.
TEST_F(StoreTest, HugeStoresFailHoldingOneBufferOfThem) {
  constexpr std::size_t hole = 96 << 20;
  struct hole_case {
    const char* what;
    std::string before;
    std::string description;
  };
  const std::vector<hole_case> cases{
      {"16 KiB of line feeds, then the hole", std::string(16 * 1024, '\n'), "line 1: empty line"},
      {"one record, then the hole", line_of({"Ann", "QUJD", date, 42}), "line 2: not valid JSON"},
      {"nothing but the hole", "", "line 1: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.before);
    ASSERT_EQ(::truncate(store().c_str(), static_cast<off_t>(c.before.size() + hole)), 0);
    settle();
    std::optional<std::expected<all_posts, store_error>> all;
    const std::size_t grew = peak_growth([&] { all = get_all_posts(store()); });
    ASSERT_FALSE(*all);
    EXPECT_THAT(all->error().description, ::testing::StartsWith(c.description));
    // The pass holds a buffer; get_all_posts also makes room for records and
    // rows at the rate of the first block, never more than the file's size of
    // either, which a plain build does not touch, but AddressSanitizer writes
    // the shadow of (an eighth of each).
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t allowed = (std::size_t{16} << 20) + hole / 8 + hole / 8;
#else
    constexpr std::size_t allowed = std::size_t{16} << 20;
#endif
    EXPECT_LT(grew, allowed) << "held " << grew / (1 << 20) << " MiB for a " << hole / (1 << 20) << " MiB store";
  }
}

// A record whose name is larger than the pass's buffer: the table and a view's
// lookup never hold the name; find_post and get_all_posts, which give it to
// their caller, read it whole, escapes decoded.
TEST_F(StoreTest, ANameLongerThanTheBufferIsHeldOnlyWhereItIsGiven) {
  constexpr std::size_t size = 48 << 20;
  std::string name(size, 'n');
  name.replace(size / 2, 2, "\"\\");  // a quotation mark and a backslash, which the line escapes
  const EncryptedPost big{name, "QUJD", date, 42};
  put(line_of({"Bo", "QUJE", date, 7}) + line_of(big) + line_of({"Cy", "QUJF", date, 42}));

  std::optional<std::expected<std::string, store_error>> table;
  EXPECT_LT(peak_growth([&] { table = get_posts_table(store()); }), std::size_t{16} << 20);
  ASSERT_TRUE(*table) << (*table).error().description;
  EXPECT_THAT(**table, ::testing::HasSubstr("<td>7</td>"));
  EXPECT_THAT(**table, ::testing::Not(::testing::HasSubstr("nnnn")));

  std::optional<std::expected<std::optional<found_post>, store_error>> shown;
  EXPECT_LT(peak_growth([&] { shown = find_post_to_show(42, store()); }), std::size_t{16} << 20);
  ASSERT_TRUE(*shown && **shown);
  found_post& found = ***shown;
  EXPECT_TRUE(found.name_left_out());
  EXPECT_EQ(found.post.name, "");
  EXPECT_EQ(found.post.crypt, "QUJD");
  EXPECT_EQ(found.post.date, date);
  ASSERT_TRUE(found.read_name());
  EXPECT_FALSE(found.name_left_out());
  EXPECT_TRUE(found.post.name == name) << "the name read back differs";

  const auto whole = find_post(42, store());
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE(**whole == big);
  const auto all = get_all_posts(store());
  ASSERT_TRUE(all) << all.error().description;
  ASSERT_EQ(all->records.size(), 3u);
  EXPECT_TRUE(all->records[1] == big);

  // A short name is there at once.
  const auto bo = find_post_to_show(7, store());
  ASSERT_TRUE(bo && *bo);
  EXPECT_FALSE((*bo)->name_left_out());
  EXPECT_EQ((*bo)->post.name, "Bo");
}

// A store whose line feeds were lost: its records glued into one line of 48
// MiB. The reading fails at that line as ever, holding little of it: what
// follows the line's first record is only checked, never kept.
TEST_F(StoreTest, RecordsGluedIntoOneLineFailHoldingLittleOfIt) {
  std::string line = line_of({"Ann", "QUJD", date, 42});
  line.pop_back();
  std::string text;
  while (text.size() < (std::size_t{48} << 20)) text += line;
  put(text + "\n");
  std::optional<std::expected<std::string, store_error>> table;
  const std::size_t grew = peak_growth([&] { table = get_posts_table(store()); });
  ASSERT_FALSE(*table);
  EXPECT_EQ((*table).error().description, "line 1: trailing characters after the value");
  EXPECT_LT(grew, std::size_t{16} << 20) << "held " << grew / (1 << 20) << " MiB";
}

// A name left in the file is read from where the pass found it: a file changed
// in place meanwhile gives a failure, never other bytes.
TEST_F(StoreTest, ANameLeftInAFileChangedSinceFailsToRead) {
  const std::string name(1 << 20, 'n');
  put(line_of({name, "QUJD", date, 42}));
  auto shown = find_post_to_show(42, store());
  ASSERT_TRUE(shown && *shown);
  ASSERT_TRUE((*shown)->name_left_out());
  put(line_of({"Bo", "QUJE", date, 42}));
  const auto read = (*shown)->read_name();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().description, "the store file changed while it was read");
  EXPECT_EQ((*shown)->post.name, "");
}

}  // namespace
}  // namespace tolvek::store
