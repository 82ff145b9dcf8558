// The collapser of the store's page cache, over files grown a line per write()
// as the service grows its store; what it did is read back independently
// (support/huge_pages.hpp).
#include "store/cache_collapse.hpp"

#include "support/failing_disk.hpp"
#include "support/huge_pages.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tolvek::store {
namespace {

using namespace std::chrono_literals;

const std::uint64_t step = huge_page_size();

/// Appends lines to `file`, a write() each, until it holds at least `bytes`;
/// every line is told apart by its number. Returns what was written.
std::string grow(const std::filesystem::path& file, std::uint64_t bytes, std::string so_far = {}) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  while (so_far.size() < bytes) {
    const std::string line = R"({"name":"n","crypt":"line )" + std::to_string(so_far.size()) +
                             R"(","date":"01/02/2027@08:00:00","id":12345678901234567})" + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    so_far += line;
  }
  ::close(fd);
  return so_far;
}

std::uint64_t huge_stretches(const std::filesystem::path& file, std::uint64_t stretches) {
  return harness::huge_stretches(file, stretches, step);
}

/// Looks until the run of collapsed stretches reaches `end`, as the thread
/// does: the kernel may refuse a stretch for a while (no free huge page at the
/// moment, pages under writeback), more so on a busy machine. Where the run
/// ended after the last look.
std::uint64_t looked_until(cache_collapser& collapser, std::uint64_t end) {
  std::uint64_t done = collapser.collapse_new();
  for (int look = 1; look < 50 && done < end; ++look) {
    std::this_thread::sleep_for(100ms);
    done = collapser.collapse_new();
  }
  return done;
}

class CacheCollapser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether this kernel, on this file system, rebuilds a cached file in huge
    // pages at all: where it does not, the collapser only ever leaves things as
    // they are, and there is nothing here to see.
    const auto probe = dir_ / "probe.json";
    grow(probe, step);
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool can = collapse_cached(fd, 0, step);
    ::close(fd);
    if (!can) GTEST_SKIP() << "this kernel does not collapse this file system's cached pages (MADV_COLLAPSE)";
  }

  harness::temp_dir dir_;
  std::filesystem::path store_ = dir_ / "posts.json";
};

TEST_F(CacheCollapser, CollapsesTheWholeStretchesAsTheStoreGrowsAndChanges) {
  cache_collapser collapser(store_, {.interval = 0ms});
  std::string text = grow(store_, step * 5 / 2);
  ASSERT_EQ(huge_stretches(store_, 2), 0u) << "a grown file should start in small pages";
  EXPECT_EQ(looked_until(collapser, 2 * step), 2 * step);
  EXPECT_EQ(huge_stretches(store_, 2), 2u);

  // Appends past the collapsed stretches; the next look takes the one they completed.
  text = grow(store_, step * 7 / 2, text);
  EXPECT_EQ(looked_until(collapser, 3 * step), 3 * step);
  EXPECT_EQ(huge_stretches(store_, 3), 3u);
  EXPECT_EQ(dir_.read("posts.json"), text) << "the store's bytes changed";

  // A rewrite renamed over the path is a new file: it is collapsed from its start.
  const auto rewrite = dir_ / "posts.json.new";
  const std::string rewritten = grow(rewrite, step * 5 / 2);
  std::filesystem::rename(rewrite, store_);
  EXPECT_EQ(looked_until(collapser, 2 * step), 2 * step);
  EXPECT_EQ(huge_stretches(store_, 2), 2u);
  EXPECT_EQ(dir_.read("posts.json"), rewritten);

  // Cut back inside a collapsed stretch, as the tool's heal cuts a torn line.
  std::filesystem::resize_file(store_, step + 10);
  EXPECT_EQ(looked_until(collapser, step), step);
  EXPECT_EQ(huge_stretches(store_, 1), 1u) << "the stretch below the cut";
  EXPECT_EQ(dir_.read("posts.json"), rewritten.substr(0, step + 10));
}

TEST_F(CacheCollapser, AStretchCutAndGrownBackBetweenTwoLooksIsCollapsedAgain) {
  cache_collapser collapser(store_, {.interval = 0ms});
  const std::string text = grow(store_, step * 7 / 2);
  ASSERT_EQ(looked_until(collapser, 3 * step), 3 * step);
  std::filesystem::resize_file(store_, step * 3 / 2);
  grow(store_, step * 7 / 2, text.substr(0, step * 3 / 2));
  ASSERT_LT(huge_stretches(store_, 3), 3u) << "the cut should have split the second stretch";
  for (int look = 0; look < 12; ++look) (void)collapser.collapse_new();
  // One of the twelve asked every stretch again; the looks after it go on
  // from any the kernel refused for the moment.
  EXPECT_EQ(looked_until(collapser, 3 * step), 3 * step);
  EXPECT_EQ(huge_stretches(store_, 3), 3u) << "twelve looks did not collapse the stretch that was cut";
}

TEST_F(CacheCollapser, NothingToCollapseAtThePath) {
  cache_collapser collapser(store_, {.interval = 0ms});
  EXPECT_EQ(collapser.collapse_new(), 0u) << "no file";
  grow(store_, step - 200);  // lines are under 200 bytes
  EXPECT_EQ(collapser.collapse_new(), 0u) << "less than one stretch";
  std::filesystem::remove(store_);
  std::filesystem::create_directory(store_);
  EXPECT_EQ(collapser.collapse_new(), 0u) << "a directory";
}

TEST_F(CacheCollapser, ItsThreadLooksAgainAndStopsAtOnce) {
  grow(store_, step * 3 / 2);
  auto collapser = std::make_unique<cache_collapser>(store_, cache_collapser::timing{.first_look = 10ms, .interval = 50ms});
  const auto waited = [&](std::uint64_t stretches) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (huge_stretches(store_, stretches) == stretches) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(waited(1)) << "the first look did not collapse the first stretch";
  grow(store_, step * 5 / 2, dir_.read("posts.json"));
  EXPECT_TRUE(waited(2)) << "a later look did not collapse the stretch the appends completed";

  const auto before = std::chrono::steady_clock::now();
  collapser.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the thread did not stop at once";
}

// The refolding of the bytes after the last whole stretch, the whole store
// while it is smaller than one.

constexpr std::uint64_t page = 4096;
constexpr std::uint64_t kib = 1024;

class CacheRefold : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether the page flags can be read here (as root), and whether this
    // kernel caches this file system's pages in large folios at all, as it
    // does for a file written at once.
    const auto large = harness::caches_large_folios(dir_ / "probe.json");
    if (!large) GTEST_SKIP() << "the page flags cannot be read here (/proc/kpageflags is for root)";
    if (!*large) GTEST_SKIP() << "this kernel caches this file system's pages in single pages only";
  }

  harness::temp_dir dir_;
  std::filesystem::path store_ = dir_ / "posts.json";
};

TEST_F(CacheRefold, AStoreBelowOneStretchIsRefoldedAsItGrowsByAQuarter) {
  cache_collapser collapser(store_, {.interval = 0ms});
  // Each look follows the appends at once, while their pages are not yet
  // written back: the refold has them written back before it drops any.
  std::string text = grow(store_, 600 * kib);
  ASSERT_GT(harness::small_page_share(store_, text.size()).value_or(0), 0.9)
      << "a grown file should start in single pages";
  auto looked = collapser.look();
  EXPECT_EQ(looked.whole, 0u);
  EXPECT_EQ(looked.refolded, text.size() / page * page);
  EXPECT_LT(harness::small_page_share(store_, looked.refolded).value_or(1), 0.1);
  EXPECT_EQ(dir_.read("posts.json"), text) << "the store's bytes changed";

  // Grown by less than a quarter: left for a later look.
  const std::uint64_t first = looked.refolded;
  text = grow(store_, text.size() + 100 * kib, text);
  EXPECT_EQ(collapser.look().refolded, first);
  text = grow(store_, 900 * kib, text);
  looked = collapser.look();
  EXPECT_EQ(looked.refolded, text.size() / page * page);
  EXPECT_LT(harness::small_page_share(store_, looked.refolded).value_or(1), 0.1);
  EXPECT_EQ(dir_.read("posts.json"), text);

  // Cut back (the tool's heal): what stays below the cut counts as refolded.
  std::filesystem::resize_file(store_, 300 * kib + 10);
  EXPECT_EQ(collapser.look().refolded, 300 * kib);
  EXPECT_EQ(dir_.read("posts.json"), text.substr(0, 300 * kib + 10));
}

TEST_F(CacheRefold, OnlyTheBytesAfterTheLastWholeStretchAreRefolded) {
  cache_collapser collapser(store_, {.interval = 0ms});
  std::string text = grow(store_, step * 5 / 2);
  auto looked = collapser.look();
  EXPECT_EQ(looked.whole, 2 * step);
  EXPECT_EQ(looked.refolded, text.size() / page * page);
  EXPECT_LT(harness::small_page_share(store_, looked.refolded - looked.whole, looked.whole).value_or(1), 0.1);
  // The stretches before stay collapsed (where the kernel collapsed them).
  if (looked.collapsed == 2 * step) {
    EXPECT_EQ(huge_stretches(store_, 2), 2u);
  }
  // The appends complete the third stretch: the tail after it is a new one.
  text = grow(store_, step * 3 + 100 * kib, text);
  looked = collapser.look();
  EXPECT_EQ(looked.whole, 3 * step);
  EXPECT_EQ(looked.refolded, text.size() / page * page);
  EXPECT_LT(harness::small_page_share(store_, looked.refolded - looked.whole, looked.whole).value_or(1), 0.1);
  EXPECT_EQ(dir_.read("posts.json"), text);
}

// A store on a disk whose writes fail from some point on (support/failing_disk.hpp).
class FailingDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.ready()) GTEST_SKIP() << disk_.why_not();
  }

  harness::temp_dir dir_;
  harness::failing_disk disk_{dir_ / "disk"};
};

TEST_F(FailingDisk, TheRefoldDropsNoPageThatTheDiskDoesNotHold) {
  const auto store = dir_ / "disk" / "posts.json";
  std::string text = grow(store, 100 * kib);
  ASSERT_TRUE(harness::write_back(store));
  ASSERT_TRUE(disk_.fail_writes()) << std::strerror(errno);
  // More lines into the page that held the end, and a little past it: its
  // writing back fails, and the disk keeps its older bytes for it.
  text = grow(store, (text.size() / page + 1) * page + 100, text);
  EXPECT_FALSE(harness::write_back(store)) << "the disk took the writes after all";
  cache_collapser collapser(store, {.interval = 0ms});
  for (int look = 0; look < 3; ++look) {
    EXPECT_EQ(collapser.look().refolded, 0u) << "a refold went ahead over a page the disk does not hold";
    const auto now = harness::file_text(store);
    EXPECT_TRUE(now == text) << "after look " << look << ": "
                             << (now ? std::to_string(now->size()) + " bytes, not the appended ones" : "unreadable");
  }
}

}  // namespace
}  // namespace tolvek::store
