/*
 * Stores encrypted posts, asks show_post for them and compares the whole answer. The id decides
 * whether a post is found, the password whether it can be read, and the User-Agent whether the
 * visitor gets bare text or an HTML page. Unlike a store that cannot be read, a missing post or a
 * wrong password is still answered with status 200. The fixture collects store lines in a string
 * and rewrites the file from it, so records keep the order of the store calls.
 */
#include "pages/handlers.hpp"

#include "cipher/cipher.hpp"
#include "fixture.hpp"

namespace tolvek::pages {
namespace {

using testing::fake_request;
using testing::store_line;

constexpr std::string_view password = "Zq3sXFn7nDjDf7wDbWz4VsFo2yEv7jTc5iUjAbZc1wYhElLfXpWd9WvZTVA2T7bf";
constexpr std::string_view intro =
    "\n<b>Save the link to this page ! We will not store it anywhere.</b><br><br>"
    "<i>This page can be also be accessed using curl or wget.</i><hr>\n<h2>";

// Puts its arguments in as they are, so callers must pass name, date and text already escaped.
std::string html_page(std::string_view header, std::string_view name, std::string_view date, std::string_view text) {
  return std::string(header) + std::string(intro) + std::string(name) + "</h2>\n<i>" + std::string(date) +
         "</i><br><br>\n<pre>\n" + std::string(text) + "\n</pre>\n</body>\n</html>";
}

class show_post_test : public testing::files_dir {
 protected:
  // Encrypts under the shared password and writes the whole file again, with the earlier records
  // first.
  void store(std::string_view name, std::string_view text, std::uint64_t id, std::string_view date = "05/03/2024@14:07:09") {
    posts_ += store_line(name, cipher::encrypt(text, password), date, id);
    put("posts.json", posts_);
  }
  // nullopt sends no User-Agent at all, which is a different case from an empty one.
  http::answer view(std::uint64_t id, std::string_view pw, std::optional<std::string_view> agent) {
    boost::beast::http::fields fields;
    fields.insert("Host", "example.org");
    if (agent) fields.insert("User-Agent", *agent);
    return show_post(files(), id, std::string(pw), http::request(fields));
  }
  std::string posts_;
};

constexpr std::string_view curl = "curl/7.88.1";
constexpr std::string_view browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";

// g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
// operator+(const char*, std::string&&) in the rows below, a known false positive
// (GCC bug 105329); it points at the test's closing brace, so the suppression
// spans the test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(show_post_test, every_kind_of_answer) {
  // The header is in place for all rows, so a body without it shows that the handler left it out
  // on purpose.
  put("header.html", harness::doctype_header_html);
  store("alice", "hello\nworld", 7);
  struct row {
    const char* what;
    std::uint64_t id;
    std::string password;
    std::string_view agent;
    std::string body;
  };
  // The header template opens the post page and the not-found answer, the latter even for curl.
  // Bare text and both decryption errors come without it. The row on letter case changes just the
  // first character, from Z to z.
  const row rows[] = {
      {"found, command line, decrypted", 7, std::string(password), curl, "hello\nworld\n"},
      {"found, command line, wrong password", 7, "wrong", curl, "Error decrypting\n"},
      {"found, browser, decrypted", 7, std::string(password), browser, html_page(harness::doctype_header_html, "alice", "05/03/2024@14:07:09", "hello\nworld")},
      {"found, browser, wrong password", 7, "wrong", browser, "Could not decrypt your post."},
      {"found, browser, password differing in case", 7, "z" + std::string(password.substr(1)), browser,
       "Could not decrypt your post."},
      {"not found, command line", 8, std::string(password), curl,
       std::string(harness::doctype_header_html) + std::string(harness::no_such_post_text)},
      {"not found, browser", 8, std::string(password), browser,
       std::string(harness::doctype_header_html) + std::string(harness::no_such_post_text)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const http::answer a = view(r.id, r.password, r.agent);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, r.body);
    EXPECT_TRUE(a.content_type.empty());
  }
}
#pragma GCC diagnostic pop

TEST_F(show_post_test, only_a_user_agent_that_begins_with_curl_or_Wget_gets_bare_text) {
  store("n", "plain", 1);
  const std::string page = html_page("", "n", "05/03/2024@14:07:09", "plain");
  struct row {
    const char* what;
    std::optional<std::string_view> agent;
    bool bare;
  };
  // The match is on the start of the value and respects case. A value with a non-ASCII or control
  // byte does not count as curl even though it begins that way.
  const row rows[] = {
      {"curl with version", "curl/7.88", true},
      {"Wget with version", "Wget/1.21", true},
      {"exactly curl", "curl", true},
      {"curl inside a browser's value", "Mozilla/5.0 curl/8", false},
      {"wget in small letters", "wget/1", false},
      {"Curl capitalised", "Curl/8", false},
      {"no header", std::nullopt, false},
      {"non-ASCII byte after curl", "curl/8 \xC3\xA9", false},
      {"control byte after curl", "curl/8\x01", false},
      {"empty value", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const http::answer a = view(1, password, r.agent);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, r.bare ? "plain\n" : page);
  }
}

// Both posts are encrypted under one password, so picking the wrong record would show "two" rather
// than an error.
TEST_F(show_post_test, first_of_two_records_with_one_id_is_shown) {
  store("first", "one", 5, "01/01/2024@00:00:01");
  store("second", "two", 5, "02/01/2024@00:00:02");
  EXPECT_EQ(view(5, password, curl).body, "one\n");
  EXPECT_EQ(view(5, password, browser).body, html_page("", "first", "01/01/2024@00:00:01", "one"));
}

TEST_F(show_post_test, extreme_ids_are_found) {
  store("zero", "z", 0);
  store("max", "m", 18446744073709551615u);
  EXPECT_EQ(view(0, password, curl).body, "z\n");
  EXPECT_EQ(view(18446744073709551615u, password, curl).body, "m\n");
  // Id 1 lies between the two stored ids and must not match either.
  EXPECT_EQ(view(1, password, curl).body, harness::no_such_post_text);
}

TEST_F(show_post_test, empty_post) {
  store("", "", 3);
  // An empty text must be told apart from a failed decryption, which would give "Error decrypting"
  // here.
  EXPECT_EQ(view(3, password, curl).body, "\n");
  const std::string body = view(3, password, browser).body;
  // The two line feeds belong to the page's frame, one after the opening tag and one before the
  // closing tag, with the empty text between them.
  EXPECT_NE(body.find("<pre>\n\n</pre>\n"), std::string::npos) << body;
  EXPECT_EQ(body, html_page("", "", "05/03/2024@14:07:09", ""));
}

TEST_F(show_post_test, markup_is_escaped_in_the_page_and_raw_in_bare_text) {
  const std::string_view text = "<script>window.pwned=1</script><b>x</b> & 'q' \"d\"";
  // The date is taken from the store as it stands, so markup in it must be escaped just like the
  // name and the text.
  store("<i>me</i> & 'you'", text, 9, "05/03/2024@<b>");
  EXPECT_EQ(view(9, password, curl).body, std::string(text) + "\n");
  EXPECT_EQ(view(9, password, browser).body,
            html_page("", "&lt;i&gt;me&lt;/i&gt; &amp; &#39;you&#39;", "05/03/2024@&lt;b&gt;",
                      "&lt;script&gt;window.pwned=1&lt;/script&gt;&lt;b&gt;x&lt;/b&gt; &amp; &#39;q&#39; &quot;d&quot;"));
}

TEST_F(show_post_test, no_store_and_no_header_gives_the_bare_not_found_sentence) {
  EXPECT_EQ(view(1, password, browser).body, harness::no_such_post_text);
  // The first request found a directory without files. Now the directory itself is gone, and the
  // answer must stay the same.
  std::filesystem::remove_all(files_);
  EXPECT_EQ(view(1, password, curl).body, harness::no_such_post_text);
}

}  // namespace
}  // namespace tolvek::pages
