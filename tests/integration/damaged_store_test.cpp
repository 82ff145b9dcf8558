// Damaged and outsized stores through the real binary: whatever the store file
// holds, a reading of it holds memory within the service's budgets. A store of
// line feeds before a hole of hundreds of megabytes (no line feed in the hole)
// once made every GET / keep the whole unfinished "line" while it checked the
// rest of the file, 2.6 GB for eight clients; a record whose name is 600 MB was
// held whole by the index, which shows no name, and by a view that does not
// show it either.
#include "integration/harness.hpp"
#include "support/process.hpp"

#include "cipher/cipher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::get_from;
using harness::millis;
using harness::round_trip;
using harness::service;
using namespace std::chrono_literals;

constexpr std::string_view index_html = "<html><body><form></form>\n";
constexpr std::size_t mib = std::size_t{1} << 20;

// The answers' budget of the service (64 MiB), and 64 MiB for everything else
// a request holds, which without this change ran to gigabytes. The ASan build
// stays as far within it as the plain one (its peaks here are a few MiB).
constexpr std::size_t allowed_growth = 64 * mib + 64 * mib;

// A page or a view of a store this large takes a while, more so for eight at once.
constexpr millis answer_wait = 120s;

/// Resets the service's peak of resident memory to what it holds now, and
/// gives that figure in bytes.
std::size_t reset_peak(pid_t pid) {
  // Writing 5 resets the peak to the present figure.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return static_cast<std::size_t>(harness::status_kib(pid, "VmRSS:")) * 1024;
}

std::size_t growth_since(pid_t pid, std::size_t before) {
  const auto peak = static_cast<std::size_t>(harness::status_kib(pid, "VmHWM:")) * 1024;
  return peak > before ? peak - before : 0;
}

// Eight clients at once on a store of 16 KiB of line feeds and a hole of 400
// MiB: each gets the 500 of an unreadable store, and the service's peak memory
// stays within its budgets.
TEST(damaged_store, eight_index_pages_over_a_hole_of_400_mib_answer_500_in_bounded_memory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every mapping outweighs the figures measured here";
#endif
  constexpr std::size_t line_feeds = 16 * 1024;
  constexpr std::size_t hole = 400 * mib;
  service svc;
  svc.write_file("Files/index.html", index_html);
  svc.write_file("Files/posts.json", std::string(line_feeds, '\n'));
  ASSERT_EQ(::truncate((svc.files() / "posts.json").c_str(), static_cast<off_t>(line_feeds + hole)), 0);
  ASSERT_TRUE(harness::date_change(svc.files() / "posts.json", -10));
  ASSERT_TRUE(svc.start());
  const std::size_t before = reset_peak(svc.pid());

  std::vector<std::future<std::optional<harness::response>>> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::async(std::launch::async, [] { return round_trip(get_from("/", "Mozilla/5.0"), answer_wait); }));
  }
  for (auto& page : pages) {
    const auto got = page.get();
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(got->status, 500u);
    EXPECT_EQ(got->body, harness::store_unreadable_text);
  }
  const std::size_t grew = growth_since(svc.pid(), before);
  std::cout << "8 index pages over a " << (line_feeds + hole) / mib << " MiB store: peak " << grew / mib
            << " MiB above the idle service\n";
  EXPECT_LT(grew, allowed_growth) << "peak " << grew / mib << " MiB above the idle service";

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  // Each reading fails at the first line, and says so once.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = end.stderr_text.find("got line 1: empty line\n", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 8u) << end.stderr_text;
}

// One valid record whose name is 600 MiB: the index lists its date and id, and
// a view that shows no name (to a command-line client, or with a wrong
// password) answers as ever, neither of them holding the name.
TEST(damaged_store, a_record_with_a_name_of_600_mib_is_listed_and_viewed_in_bounded_memory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every mapping outweighs the figures measured here";
#endif
  constexpr std::size_t name_size = 600 * mib;
  const std::string password(64, 'p');
  const std::string crypt = cipher::encrypt("the text of the post", password);
  constexpr std::string_view date = "05/03/2024@14:07:09";
  service svc;
  svc.write_file("Files/index.html", index_html);
  svc.write_file("Files/header.html", harness::titled_header_html);
  {
    std::ofstream out(svc.files() / "posts.json", std::ios::binary);
    out << "{\"name\":\"";
    const std::string chunk(mib, 'n');
    for (std::size_t i = 0; i < name_size / mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out << "\",\"crypt\":\"" << crypt << "\",\"date\":\"" << date << "\",\"id\":42}\n";
    ASSERT_TRUE(out.good());
  }
  ASSERT_TRUE(svc.start());
  const std::size_t before = reset_peak(svc.pid());

  const auto page = round_trip(get_from("/", "Mozilla/5.0"), answer_wait);
  ASSERT_TRUE(page) << "no answer";
  EXPECT_EQ(page->status, 200u);
  const std::string table = harness::index_table(harness::index_row(date, 42));
  EXPECT_EQ(page->body, std::string(index_html) + table + std::string(harness::index_page_end));

  const auto text = round_trip(get_from("/decrypt/42/" + password, "curl/8.0"), answer_wait);
  ASSERT_TRUE(text) << "no answer";
  EXPECT_EQ(text->status, 200u);
  EXPECT_EQ(text->body, "the text of the post\n");

  const auto wrong = round_trip(get_from("/decrypt/42/" + std::string(64, 'q'), "Mozilla/5.0"), answer_wait);
  ASSERT_TRUE(wrong) << "no answer";
  EXPECT_EQ(wrong->status, 200u);
  EXPECT_EQ(wrong->body, "Could not decrypt your post.");

  const std::size_t grew = growth_since(svc.pid(), before);
  std::cout << "index page and two views of a record with a " << name_size / mib << " MiB name: peak " << grew / mib
            << " MiB above the idle service\n";
  EXPECT_LT(grew, allowed_growth) << "peak " << grew / mib << " MiB above the idle service";

  const auto end = svc.stop();
  EXPECT_TRUE(end.exited && end.code == 0);
  EXPECT_EQ(end.stderr_text, "");
}

// A name longer than the store pass's buffer that the page does show: a
// browser's view with the right password reads it from the file and shows it
// escaped, exactly as it shows a short one.
TEST(damaged_store, a_view_shows_a_name_longer_than_the_store_buffer) {
  const std::string password(64, 'p');
  // Every thousandth character is written escaped in the line: a quotation
  // mark and an é, between characters that the page escapes.
  std::string name;
  std::string shown;
  for (std::size_t i = 0; i < (std::size_t{3} << 20); ++i) {
    name += i % 1000 == 0 ? R"(<\"\u00e9>)" : "n";
    shown += i % 1000 == 0 ? "&lt;&quot;\xC3\xA9&gt;" : "n";
  }
  service svc;
  svc.write_file("Files/header.html", harness::titled_header_html);
  // The line as the writer makes it, but with the name's characters written as
  // escapes, which a reader must decode.
  svc.write_file("Files/posts.json", "{\"name\":\"" + name + "\",\"crypt\":\"" +
                                         cipher::encrypt("the text", password) +
                                         "\",\"date\":\"05/03/2024@14:07:09\",\"id\":42}\n");
  ASSERT_TRUE(svc.start());
  const auto view = round_trip(get_from("/decrypt/42/" + password, "Mozilla/5.0"), answer_wait);
  ASSERT_TRUE(view) << "no answer";
  EXPECT_EQ(view->status, 200u);
  const std::string expected_start =
      std::string(harness::titled_header_html) +
      "\n<b>Save the link to this page ! We will not store it anywhere.</b><br><br>"
      "<i>This page can be also be accessed using curl or wget.</i><hr>\n<h2>";
  ASSERT_TRUE(view->body.starts_with(expected_start));
  const std::size_t name_end = view->body.find("</h2>");
  ASSERT_NE(name_end, std::string::npos);
  EXPECT_TRUE(view->body.substr(expected_start.size(), name_end - expected_start.size()) == shown)
      << "the name shown differs";
  EXPECT_TRUE(view->body.ends_with("</h2>\n<i>05/03/2024@14:07:09</i><br><br>\n<pre>\nthe text\n</pre>\n</body>\n</html>"));
  svc.stop();
}

}  // namespace
}  // namespace tolvek
