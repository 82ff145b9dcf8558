// A store that exists but cannot be loaded: the operator hears of it once per
// request, the visitor gets a short sentence, and the file stays as it was.
#include "pages/handlers.hpp"

#include "fixture.hpp"

#include <gmock/gmock.h>

namespace tolvek::pages {
namespace {

using testing::fake_request;
using testing::read_file;
using testing::stderr_capture;
using testing::store_line;

using store_failure_test = testing::files_dir;

TEST_F(store_failure_test, index_and_view_answer_500_and_leave_the_file_alone) {
  put("index.html", "<body>\n");
  put("header.html", "<body>\n");
  struct row {
    const char* what;
    std::string posts;
    // Empty when the message need not name a line, as for a store that is not UTF-8 as a whole.
    std::string_view line_number;
  };
  const row rows[] = {
      {"record without an id",
       store_line("ok", "AAAAAAAAAAAAAAAAAAAAAA==", "01/01/2024@00:00:00", 1) +
           "{\"name\":\"SECRETNAME\",\"crypt\":\"SECRETCRYPT\",\"date\":\"d\"}\n",
       "2"},
      {"blank line between records",
       store_line("ok", "AAAAAAAAAAAAAAAAAAAAAA==", "01/01/2024@00:00:00", 1) + "\n" +
           store_line("SECRETNAME", "AAAAAAAAAAAAAAAAAAAAAA==", "01/01/2024@00:00:00", 2),
       "2"},
      {"quoted id", "{\"name\":\"SECRETNAME\",\"crypt\":\"c\",\"date\":\"d\",\"id\":\"1\"}\n", "1"},
      {"not UTF-8", "{\"name\":\"SECRETNAME\xFF\",\"crypt\":\"c\",\"date\":\"d\",\"id\":1}\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    put("posts.json", r.posts);
    const fake_request req{{"Host", "example.org"}, {"User-Agent", "curl/8"}};
    // Both handlers read the same broken store, and each gets a capture of its own, so the count
    // of one line below is per request.
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(which == 0 ? "index" : "view");
      stderr_capture err;
      const http::answer a = which == 0 ? get_index(files()) : show_post(files(), 1, "pw", req.get());
      const std::string line = err.text();
      EXPECT_EQ(a.status, 500u);
      EXPECT_EQ(a.body, harness::store_unreadable_text);
      EXPECT_EQ(a.content_type, http::text_plain_utf8);
      EXPECT_THAT(line, ::testing::StartsWith("Could not read the post store, got "));
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_TRUE(line.ends_with("\n"));
      if (!r.line_number.empty()) {
        EXPECT_THAT(line, ::testing::HasSubstr("line " + std::string(r.line_number)));
      }
      // SECRET stands in the names and ciphertexts of the bad stores, so a message that quoted any
      // of that data would fail here.
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("SECRET")));
      EXPECT_EQ(read_file(files_ / "posts.json"), r.posts);
    }
  }
  // Once the file is mended, both pages serve again.
  put("posts.json", store_line("ok", "AAAAAAAAAAAAAAAAAAAAAA==", "01/01/2024@00:00:00", 1));
  EXPECT_EQ(get_index(files()).status, 200u);
  const fake_request req{{"Host", "example.org"}};
  // Status 200 shows that the store was loaded, not that "pw" fits the post: a failed decryption
  // is answered with 200 as well.
  EXPECT_EQ(show_post(files(), 1, "pw", req.get()).status, 200u);
}

// The path exists but cannot be read as a file, which must count as a failure. A store that does
// not exist at all is merely empty and gets 200.
TEST_F(store_failure_test, a_directory_in_place_of_the_store_is_unreadable) {
  std::filesystem::create_directory(files_ / "posts.json");
  stderr_capture err;
  EXPECT_EQ(get_index(files()).status, 500u);
  EXPECT_THAT(err.text(), ::testing::StartsWith("Could not read the post store, got "));
}

}  // namespace
}  // namespace tolvek::pages
