// The real binary's page-cache collapser: a store grown by the service's own
// appends ends up cached in huge pages while the service runs, every page reads
// the same before and after, and a post made afterwards reads back with them.
// A store smaller than a huge page is read again into large folios instead.
#include "integration/harness.hpp"
#include "support/failing_disk.hpp"
#include "support/files.hpp"
#include "support/forms.hpp"
#include "support/huge_pages.hpp"
#include "support/requests.hpp"

#include "store/cache_collapse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::service;
using namespace std::chrono_literals;

using saved_posts = std::vector<std::pair<harness::post_link, std::string>>;

/// Posts `text` through the service and keeps its link beside it.
void save(saved_posts& posts, const std::string& text) {
  const auto saved = harness::round_trip(harness::form_post("me", text), 30s);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200u);
  const auto link = harness::find_link(saved->body);
  ASSERT_TRUE(link);
  posts.emplace_back(*link, text);
}

/// Appends posts `from` to `from + count` (each about 150 bytes, id 10^16 +
/// its number) to `store`, a write() a line, as the service appends them.
void append_posts(const std::filesystem::path& store, int from, int count) {
  const int fd = ::open(store.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (int i = from; i < from + count; ++i) {
    const std::string line = R"({"name":"n","crypt":"c)" + std::to_string(i) + std::string(100, 'A') +
                             R"(","date":"01/02/2027@08:00:00","id":)" + std::to_string(10'000'000'000'000'000 + i) +
                             "}\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ::close(fd);
}

/// Whether `holds` comes true within `limit`, asked every 100 ms.
template <class Holds>
bool within(std::chrono::seconds limit, Holds holds) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (holds()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return holds();
}

TEST(cache_collapse, the_service_has_its_grown_store_cached_in_huge_pages_and_pages_read_the_same) {
  service svc;
  svc.write_file("Files/index.html", "<html><body><form></form>\n");
  svc.write_file("Files/header.html", "<h>");
  ASSERT_TRUE(svc.start());
  const auto store = svc.files() / "posts.json";
  const std::uint64_t step = store::huge_page_size();

  // Posts of 900,000 letters: each line about 1.2 MB, four of them two whole stretches.
  saved_posts posts;
  for (char c = 'a'; c < 'e'; ++c) {
    ASSERT_NO_FATAL_FAILURE(save(posts, std::string(900'000, c)));
  }
  ASSERT_GE(std::filesystem::file_size(store), 2 * step);
  const auto index_before = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index_before);
  ASSERT_EQ(index_before->status, 200u);
  {
    // Where this kernel cannot collapse the store's file system, nothing is to be seen.
    const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    const bool can = store::collapse_cached(fd, 0, 0 + step);
    ::close(fd);
    if (!can) GTEST_SKIP() << "this kernel does not collapse this file system's cached pages (MADV_COLLAPSE)";
  }
  // The probe above collapsed the first stretch; the service's looks the
  // second, a second after start and, where the kernel refused for the moment
  // (on a busy machine), 10 s and 20 s after that.
  EXPECT_TRUE(within(45s, [&] { return harness::huge_stretches(store, 2, step) == 2; }))
      << "the service did not have its store's second stretch collapsed within 45 s";

  const auto index = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200u);
  EXPECT_EQ(index->body, index_before->body);

  // A post after the collapse: the append opens the store for writing, which
  // some kernels answer by dropping a collapsed file's cache, the posts not yet
  // written back with it.
  ASSERT_NO_FATAL_FAILURE(save(posts, std::string(1000, 'z')));
  for (const auto& [link, text] : posts) {
    const auto view = harness::round_trip(harness::get_from(link.path), 30s);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200u);
    EXPECT_EQ(view->body, text + "\n") << "the post " << link.id << " reads otherwise";
  }
}

TEST(cache_collapse, the_service_has_a_small_grown_store_read_again_into_large_folios_and_pages_read_the_same) {
  service svc;
  svc.write_file("Files/index.html", "<html><body><form></form>\n");
  svc.write_file("Files/header.html", "<h>");
  const auto large = harness::caches_large_folios(svc.files() / "probe");
  if (!large) GTEST_SKIP() << "the page flags cannot be read here (/proc/kpageflags is for root)";
  if (!*large) GTEST_SKIP() << "this kernel caches this file system's pages in single pages only";

  // About 900 KB of posts, a write() a line, as the service appends them.
  const auto store = svc.files() / "posts.json";
  ASSERT_NO_FATAL_FAILURE(append_posts(store, 0, 6000));
  const std::uint64_t grown = std::filesystem::file_size(store) / 4096 * 4096;
  ASSERT_GT(harness::small_page_share(store, grown).value_or(0), 0.9) << "a grown store should start in single pages";
  ASSERT_TRUE(svc.start());
  const auto index_before = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index_before);
  ASSERT_EQ(index_before->status, 200u);

  // The service's first look is a second after start.
  EXPECT_TRUE(within(20s, [&] { return harness::small_page_share(store, grown).value_or(1) < 0.1; }))
      << "the service did not have its store read again into large folios within 20 s";
  const auto index = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200u);
  EXPECT_EQ(index->body, index_before->body);

  saved_posts posts;
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(save(posts, "after the refold " + std::to_string(i)));
  for (const auto& [link, text] : posts) {
    const auto view = harness::round_trip(harness::get_from(link.path), 30s);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200u);
    EXPECT_EQ(view->body, text + "\n");
  }
}

TEST(cache_collapse, on_a_disk_that_fails_its_writes_the_service_keeps_every_page_as_it_was) {
  service svc;
  // The store's directory on a disk whose writes fail once sealed.
  harness::failing_disk disk(svc.files());
  if (!disk.ready()) GTEST_SKIP() << disk.why_not();
  svc.write_file("Files/index.html", "<html><body><form></form>\n");
  svc.write_file("Files/header.html", "<h>");
  const auto store = svc.files() / "posts.json";
  ASSERT_NO_FATAL_FAILURE(append_posts(store, 0, 700));
  ASSERT_TRUE(harness::write_back(store));
  // From here the disk takes no write: the page that held the store's end
  // gets more posts, its writing back fails, and the disk keeps its older
  // bytes while the cache holds the only copy of the new ones.
  ASSERT_TRUE(disk.fail_writes()) << std::strerror(errno);
  const auto size = std::filesystem::file_size(store);
  ASSERT_NO_FATAL_FAILURE(append_posts(store, 700, static_cast<int>((size / 4096 + 1) * 4096 + 200 - size) / 150 + 1));
  EXPECT_FALSE(harness::write_back(store)) << "the disk took the writes after all";
  const auto text = harness::file_text(store);
  ASSERT_TRUE(text);

  ASSERT_TRUE(svc.start());
  const auto index_before = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index_before);
  EXPECT_EQ(index_before->status, 200u);
  // The service's first look is a second after start, its second 5 s later.
  std::this_thread::sleep_for(3s);
  const auto index = harness::round_trip(harness::get("/", "Connection: close\r\n"), 30s);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200u);
  EXPECT_EQ(index->body, index_before->body);
  const std::string last_id = std::to_string(10'000'000'000'000'000 + 700);
  EXPECT_NE(index->body.find(last_id), std::string::npos) << "the first post the disk did not take is gone";
  EXPECT_TRUE(harness::file_text(store) == text) << "the store reads otherwise than it was appended";
}

}  // namespace
}  // namespace tolvek
