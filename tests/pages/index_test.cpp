/*
 * Checks that the index page is the template, then a table of the stored posts, then fixed closing
 * tags, and that a missing template, store or directory still gives status 200. Each case lays out
 * files in a temporary directory, calls get_index() on it and compares the whole body.
 */
#include "pages/handlers.hpp"

#include "fixture.hpp"
#include "support/index_table.hpp"

namespace tolvek::pages {
namespace {

using testing::read_file;
using testing::stderr_capture;
using testing::store_line;
using harness::index_row;
using harness::index_table_head;

constexpr std::string_view closing = "</table>\n</body>\n</html>";
constexpr std::string_view form_template =
    "<!DOCTYPE html>\n<html><head><title>t</title></head>\n<body>\n"
    "<form method=\"post\" action=\"/\"><input name=\"name\"><textarea name=\"content\"></textarea></form>\n";

using get_index_test = testing::files_dir;

TEST_F(get_index_test, composes_template_table_and_closing_tags) {
  // The second id is 2^64 - 1, so a signed or floating-point conversion on the way to the page
  // would change its digits.
  const std::string rows =
      index_row("05/03/2024@14:07:09", 42) + index_row("06/03/2024@09:00:00", 18446744073709551615u);
  const std::string two_posts = store_line("alice", "AAAAAAAAAAAAAAAAAAAAAA==", "05/03/2024@14:07:09", 42) +
                                store_line("bob", "AAAAAAAAAAAAAAAAAAAAAA==", "06/03/2024@09:00:00", 18446744073709551615u);
  struct row {
    const char* what;
    // nullopt leaves the file out. A template that isn't valid UTF-8, here one ending in a lone
    // byte E9, is dropped whole while the table still appears.
    std::optional<std::string_view> index_html;
    std::optional<std::string> posts;
    std::string body;
  };
  const row rows_[] = {
      {"new installation", form_template, std::nullopt, std::string(form_template) + std::string(index_table_head) + std::string(closing)},
      {"neither template nor store", std::nullopt, std::nullopt, std::string(index_table_head) + std::string(closing)},
      {"empty store file", form_template, "", std::string(form_template) + std::string(index_table_head) + std::string(closing)},
      {"two posts, oldest first, no names", form_template, two_posts,
       std::string(form_template) + std::string(index_table_head) + rows + std::string(closing)},
      {"template that closes itself", "<body>done</body></html>", std::nullopt,
       "<body>done</body></html>" + std::string(index_table_head) + std::string(closing)},
      {"template not UTF-8", "<body>caf\xE9", two_posts, std::string(index_table_head) + rows + std::string(closing)},
  };
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.what);
    // The cases share one directory, so the files of the case before must go. remove() accepts a
    // file that isn't there.
    std::filesystem::remove(files_ / "index.html");
    std::filesystem::remove(files_ / "posts.json");
    if (r.index_html) put("index.html", *r.index_html);
    if (r.posts) put("posts.json", *r.posts);
    const http::answer a = get_index(files());
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, r.body);
    EXPECT_TRUE(a.content_type.empty());
  }
}

TEST_F(get_index_test, missing_files_directory_is_an_empty_store) {
  std::filesystem::remove_all(files_);
  const http::answer a = get_index(files());
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, std::string(index_table_head) + std::string(closing));
  // Showing the page must not bring the directory back.
  EXPECT_FALSE(std::filesystem::exists(files_));
}

}  // namespace
}  // namespace tolvek::pages
