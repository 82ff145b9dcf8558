// The store through the real binary when the disk fills up under many writers,
// and when something other than a regular file stands at the store's path: a
// post that cannot be written whole is refused with the 500 page and no link,
// and leaves the store as loadable as it was, so that every page stays up with
// no repair by hand.
//
// The full disk is a small tmpfs mounted over Files/ in a mount namespace of the
// test's own, so these tests need root; elsewhere they are skipped.
#include "integration/harness.hpp"

#include "store/store.hpp"

#include <sys/mount.h>
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::service;
using namespace std::chrono_literals;

constexpr std::string_view header_html = harness::titled_header_html;
constexpr std::string_view not_saved = harness::not_saved_text;

// Under 32 writers on a sanitizer build an answer may take a while.
std::optional<harness::response> round_trip(std::string_view request) { return harness::round_trip(request, 30s); }

// A tmpfs of `size` over `at`, in a mount namespace of this process's own, taken
// away again when it goes.
class small_disk {
 public:
  small_disk(const fs::path& at, std::string_view size) : at_(at) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::string(size);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  ~small_disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  /// Why it could not be made; empty when it was.
  [[nodiscard]] const std::string& error() const { return error_; }
  /// Gives it a new size (room freed, or taken).
  [[nodiscard]] bool resize(std::string_view size) const {
    const std::string options = "size=" + std::string(size);
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// What the writers saw: the texts behind every link they were given, and every
// answer that was neither a link nor the refusal.
struct outcome {
  std::mutex mutex;
  std::map<std::string, std::string> saved;  ///< link path -> text
  std::size_t refused = 0;
  std::vector<std::string> wrong;
};

void post_until_full(outcome& out, int writer, int posts) {
  for (int i = 0; i < posts; ++i) {
    // From a few bytes to about 24 KiB, so that the disk fills at every size of line.
    const std::string text =
        "w" + std::to_string(writer) + "p" + std::to_string(i) + " " + std::string(static_cast<std::size_t>((writer * 7919 + i * 104729) % 24000), 'x');
    const auto answer = round_trip(harness::form_post("writer " + std::to_string(writer), text));
    const std::lock_guard lock(out.mutex);
    if (!answer) {
      out.wrong.push_back("no answer to post " + std::to_string(i) + " of writer " + std::to_string(writer));
      continue;
    }
    if (answer->status == 200) {
      if (const auto link = harness::find_link(answer->body)) {
        out.saved.emplace(link->path, text);
        continue;
      }
    } else if (answer->status == 500 && answer->body == std::string(header_html) + std::string(not_saved)) {
      ++out.refused;
      continue;
    }
    out.wrong.push_back("status " + std::to_string(answer->status) + ": " + answer->body.substr(0, 200));
  }
}

// 32 writers fill a small disk. Every refusal is the 500 page without a link,
// no cut line stays behind, every post answered with a link reads back, and the
// index answers 200 at the end: nothing is salvaged.
TEST(full_disk, many_writers_leave_no_cut_line_and_every_page_up) {
  struct disk_case {
    const char* size;
    int posts_each;
  };
  for (const auto& c : {disk_case{"64k", 6}, disk_case{"2m", 16}, disk_case{"2m", 16}}) {
    SCOPED_TRACE(std::string("tmpfs of ") + c.size);
    service svc;
    small_disk disk(svc.files(), c.size);
    if (!disk.error().empty()) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    svc.write_file("Files/header.html", header_html);
    ASSERT_TRUE(svc.start());

    outcome out;
    std::vector<std::thread> writers;
    for (int w = 0; w < 32; ++w) writers.emplace_back([&out, w, &c] { post_until_full(out, w, c.posts_each); });
    for (auto& t : writers) t.join();
    EXPECT_THAT(out.wrong, ::testing::IsEmpty());
    EXPECT_GT(out.refused, 0u) << "the disk never filled, so this proves nothing";
    EXPECT_GT(out.saved.size(), 0u);

    const std::string text = svc.read_file("Files/posts.json");
    EXPECT_TRUE(text.empty() || text.ends_with("\n")) << "a failed write left part of its line";
    std::size_t bad = 0;
    store::scan_lines(text, [&](std::size_t, std::size_t, const std::expected<store::post_view, std::string>& r) {
      bad += r ? 0 : 1;
    });
    EXPECT_EQ(bad, 0u);

    const auto index = round_trip(harness::get_from("/"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200u);
    for (const auto& [path, posted] : out.saved) {
      const auto view = round_trip(harness::get_from(path));
      ASSERT_TRUE(view);
      ASSERT_EQ(view->status, 200u) << path;
      ASSERT_EQ(view->body, posted + "\n") << path;
    }
    const auto end = svc.stop();
    EXPECT_THAT(end.stderr_text, ::testing::HasSubstr("Could not save the post, got No space left on device (os error 28)\n"));
    EXPECT_THAT(end.stderr_text, ::testing::Not(::testing::HasSubstr("Could not read the post store")));
  }
}

// A large post on a full disk is refused and leaves the store as it was; once
// room is freed, the next post is saved and read back with no repair.
TEST(full_disk, post_after_a_full_disk_reads_back) {
  service svc;
  small_disk disk(svc.files(), "1m");
  if (!disk.error().empty()) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
  svc.write_file("Files/header.html", header_html);
  ASSERT_TRUE(svc.start());
  const auto first = round_trip(harness::form_post("first", "fits"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u);
  const std::string before = svc.read_file("Files/posts.json");

  const auto big = round_trip(harness::form_post("big", std::string(900'000, 'b')));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 500u);
  EXPECT_EQ(big->body, std::string(header_html) + std::string(not_saved));
  EXPECT_EQ(svc.read_file("Files/posts.json"), before) << "the refused post left bytes in the store";

  ASSERT_TRUE(disk.resize("8m")) << std::strerror(errno);
  const auto next = round_trip(harness::form_post("next", "after the full disk"));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 200u) << next->body;
  const auto link = harness::find_link(next->body);
  ASSERT_TRUE(link);
  const auto view = round_trip(harness::get_from(link->path));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200u);
  EXPECT_EQ(view->body, "after the full disk\n");
  const auto end = svc.stop();
  EXPECT_EQ(end.stderr_text, "Could not save the post, got No space left on device (os error 28)\n");
}

// A device in the store's place takes the write and keeps nothing: the post is
// refused, and standard error says what stands there. A device that refuses
// the write gives its own error.
TEST(store_device, a_post_to_something_else_than_a_file_is_refused) {
  struct device_case {
    const char* device;
    const char* line;
  };
  for (const auto& c :
       {device_case{"/dev/null", "Could not save the post, got the store is a character device, not a regular file\n"},
        device_case{"/dev/full", "Could not save the post, got No space left on device (os error 28)\n"}}) {
    SCOPED_TRACE(c.device);
    service svc;
    svc.write_file("Files/header.html", header_html);
    fs::create_symlink(c.device, svc.files() / "posts.json");
    ASSERT_TRUE(svc.start());
    const auto answer = round_trip(harness::form_post("me", "gone"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500u);
    EXPECT_EQ(answer->body, std::string(header_html) + std::string(not_saved));
    const auto end = svc.stop();
    EXPECT_EQ(end.stderr_text, c.line);
  }
}

}  // namespace
}  // namespace tolvek
