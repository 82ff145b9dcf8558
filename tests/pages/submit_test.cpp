/*
 * Submits forms to post_index() and checks that the page, the record in posts.json and the
 * password in the link belong together, and that a refused or failed submission leaves no record.
 * The usual path is to take id and password from the link with parse_page(), read the records with
 * stored() and decrypt with that password. Random words come from the fixture's generator or from
 * a scripted source, which makes draws countable, fixed or failing. Some tests change TZ or
 * redirect standard error for the whole process, and destructors put both back.
 */
#include "pages/handlers.hpp"

#include "cipher/cipher.hpp"
#include "fixture.hpp"
#include "store/detail/whole_reads.hpp"

#include <gmock/gmock.h>

#include <charconv>
#include <cstring>
#include <ctime>

namespace tolvek::pages {
namespace {

using testing::fake_request;
using testing::read_file;
using testing::stderr_capture;

struct link {
  std::string host;  // as it stands in the page, escaped
  std::uint64_t id = 0;
  std::string password;
};

/// Splits a success page into the text up to the link and the link's parts.
std::optional<std::pair<std::string, link>> parse_page(const std::string& body) {
  constexpr std::string_view opening = "\nPost saved <a href=\"http://";
  constexpr std::string_view closing = "\">here</a>";
  // The link ends the page, so the last match is the one wanted even if the header template held
  // the same text.
  const auto at = body.rfind(opening);
  if (at == std::string::npos || !body.ends_with(closing)) return std::nullopt;
  // Leaves the part between the two markers, such as example.org/decrypt/42/ and the password. The
  // markers can't overlap, so the length doesn't wrap.
  const std::string_view href =
      std::string_view(body).substr(at + opening.size(), body.size() - at - opening.size() - closing.size());
  const auto decrypt = href.find("/decrypt/");
  if (decrypt == std::string_view::npos) return std::nullopt;
  // 9 is the length of "/decrypt/".
  const std::string_view rest = href.substr(decrypt + 9);
  const auto slash = rest.find('/');
  // A slash at 0 means an empty id.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  link l{std::string(href.substr(0, decrypt)), 0, std::string(rest.substr(slash + 1))};
  // from_chars takes no sign or leading blank for an unsigned value and reports overflow. It stops
  // at the first character that is no digit, so the end must be the slash: 42 passes and 42x does
  // not.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, l.id);
  if (ec != std::errc() || end != rest.data() + slash) return std::nullopt;
  if (l.password.find_first_of("/\"") != std::string::npos) return std::nullopt;
  // The text includes the opening of the link, so two pages can be compared right up to the host.
  return std::pair{body.substr(0, at + opening.size()), l};
}

// An unreadable store is reported as a test failure and gives no records, so a caller's check of
// the count stops it before it indexes. EXPECT is used because ASSERT can't return from a function
// with a result.
std::vector<store::EncryptedPost> stored(const std::filesystem::path& file) {
  auto all = store::get_all_posts(file);
  EXPECT_TRUE(all) << (all ? "" : all.error().description);
  return all ? all->records : std::vector<store::EncryptedPost>{};
}

class post_index_test : public testing::files_dir {
 protected:
  http::answer submit(const http::Post& form, std::string_view host = "example.org") {
    const fake_request req{{"Host", host}};
    return post_index(files(), rng_, form, req.get());
  }
  // Shared by the submissions of one test, so each draws on from where the last one stopped.
  random_words rng_;
};

TEST_F(post_index_test, record_and_link_agree) {
  put("header.html", harness::doctype_header_html);
  // The content comes first and the name second, here and in the brace lists below.
  const http::Post form{"the text <b>&</b>\n\xC3\xA9", "alice"};
  const http::answer a = submit(form);
  ASSERT_EQ(a.status, 200u);
  EXPECT_TRUE(a.content_type.empty());

  const auto page = parse_page(a.body);
  ASSERT_TRUE(page) << a.body;
  EXPECT_EQ(page->first, std::string(harness::doctype_header_html) + "\nPost saved <a href=\"http://");
  EXPECT_EQ(page->second.host, "example.org");
  const std::string& password = page->second.password;
  EXPECT_EQ(password.size(), 64u);
  EXPECT_EQ(password.find_first_not_of(password_alphabet), std::string::npos) << password;
  // The link writes the id in plain decimal.
  EXPECT_THAT(a.body, ::testing::HasSubstr("/decrypt/" + std::to_string(page->second.id) + "/"));

  const auto records = stored(files_ / "posts.json");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, page->second.id);
  EXPECT_EQ(records[0].name, "alice");
  // The seconds may start with 6 to allow for a leap second.
  EXPECT_THAT(records[0].date, ::testing::MatchesRegex("[0-3][0-9]/[01][0-9]/[0-9]{4}@[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  const auto text = cipher::decrypt(records[0].crypt, password);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, form.content);
  // Neither the text nor the password is stored.
  const std::string file = read_file(files_ / "posts.json");
  EXPECT_EQ(file.find(password), std::string::npos);
  EXPECT_EQ(file.find("the text"), std::string::npos);
}

TEST_F(post_index_test, two_submissions_of_one_form_differ_only_in_the_link) {
  put("header.html", harness::doctype_header_html);
  const http::Post form{"same", "same"};
  const auto first = parse_page(submit(form).body);
  const auto second = parse_page(submit(form).body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, second->first);
  EXPECT_EQ(first->second.host, second->second.host);
  EXPECT_NE(first->second.id, second->second.id);
  EXPECT_NE(first->second.password, second->second.password);

  const auto records = stored(files_ / "posts.json");
  ASSERT_EQ(records.size(), 2u);
  // Records stand in the order of submission.
  EXPECT_EQ(records[0].id, first->second.id);
  EXPECT_EQ(records[1].id, second->second.id);
  EXPECT_EQ(cipher::decrypt(records[1].crypt, second->second.password).value_or("failed"), "same");
}

TEST_F(post_index_test, host_goes_into_the_link_as_given_but_escaped) {
  struct row {
    std::string_view host;
    std::string_view in_page;
  };
  const row rows[] = {
      {"example.org:8080", "example.org:8080"},
      {"LOCALHOST", "LOCALHOST"},
      {"[::1]:80", "[::1]:80"},
      {"a\"b&c<d>e'f", "a&quot;b&amp;c&lt;d&gt;e&#39;f"},
      {"x\"><script>alert(1)</script>", "x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    const auto page = parse_page(submit({"t", "n"}, r.host).body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->second.host, r.in_page);
  }
}

TEST_F(post_index_test, unusable_host_draws_and_stores_nothing) {
  int draws = 0;
  random_words counted([&draws](std::span<unsigned char> out) {
    ++draws;
    // Each word stays below 2^58 and so would be accepted for a password. If the host were checked
    // too late, a post would be saved and the file check would fail as well.
    std::fill(out.begin(), out.end(), static_cast<unsigned char>(1));
    return true;
  });
  struct row {
    const char* what;
    // A list that keeps order and duplicates, because the last case sends Host twice: the first
    // one counts, and a good second one does not rescue the request.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
  };
  const row rows[] = {
      {"no Host", {{"User-Agent", "x"}}},
      {"non-ASCII byte", {{"Host", "ex\xC3\xA4mple.org"}}},
      {"control byte", {{"Host", "example.org\x01"}}},
      {"first Host unusable", {{"Host", "bad\x7F"}, {"Host", "good.example"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // fake_request takes an initializer_list, which can't be made from a vector, so the fields are
    // filled here.
    boost::beast::http::fields fields;
    for (const auto& [name, value] : r.headers) fields.insert(name, value);
    const http::answer a = post_index(files(), counted, {"text", "name"}, http::request(fields));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "Missing or invalid Host header.");
    EXPECT_EQ(a.content_type, http::text_plain_utf8);
  }
  EXPECT_EQ(draws, 0);
  EXPECT_FALSE(std::filesystem::exists(files_ / "posts.json"));
}

// The ends of the id range stand in the link and the record as plain decimal.
TEST_F(post_index_test, ids_zero_and_largest_print_in_full) {
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}}) {
    SCOPED_TRACE(id);
    // Words of 0 each give the password an "A"; the word after the password is the id.
    random_words chosen([id](std::span<unsigned char> out) {
      std::fill(out.begin(), out.end(), static_cast<unsigned char>(0));
      // With 64 characters and 8 bytes a word, the id lands at byte 512. The buffer must therefore
      // hold at least 520 bytes, which the 4 KiB batches of random_words do.
      std::memcpy(out.data() + password_length * sizeof id, &id, sizeof id);
      return true;
    });
    std::filesystem::remove(files_ / "posts.json");
    const fake_request req{{"Host", "example.org"}};
    const http::answer a = post_index(files(), chosen, {"t", "n"}, req.get());
    const std::string digits = std::to_string(id);
    EXPECT_EQ(a.body, "\nPost saved <a href=\"http://example.org/decrypt/" + digits + "/" + std::string(64, 'A') +
                          "\">here</a>");
    EXPECT_THAT(read_file(files_ / "posts.json"), ::testing::EndsWith(",\"id\":" + digits + "}\n"));
    const auto records = stored(files_ / "posts.json");
    ASSERT_EQ(records.size(), 1u);
    // Read back as a number too, since a reader going through double would round 2^64 - 1 up to
    // 2^64.
    EXPECT_EQ(records[0].id, id);
  }
}

TEST_F(post_index_test, header_template_missing_starts_the_page_with_a_line_feed) {
  const http::answer a = submit({"t", "n"});
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.body.starts_with("\nPost saved <a href=\"http://example.org/decrypt/")) << a.body;
}

TEST_F(post_index_test, names_and_texts_are_stored_exactly) {
  struct row {
    const char* what;
    http::Post form;
  };
  const row rows[] = {
      {"empty name and content", {"", ""}},
      {"quotes, backslash, line feeds", {"a\r\nb", "he said \"hi\"\\\nline two"}},
      {"non-ASCII and control bytes", {"\xF0\x9F\x98\x80", "J\xC3\xBCrgen \x1B\t\xE2\x82\xAC"}},
      {"markup", {"<b>x</b>", "<script>window.pwned=1</script>"}},
  };
  // Kept in submission order, so that passwords[i] opens records[i].
  std::vector<std::string> passwords;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const http::answer a = submit(r.form);
    ASSERT_EQ(a.status, 200u);
    const auto page = parse_page(a.body);
    ASSERT_TRUE(page);
    passwords.push_back(page->second.password);
    // The name never shows on the submission page.
    if (!r.form.name.empty()) {
      // An empty name is left out because find() reports an empty string at position 0.
      EXPECT_EQ(a.body.find(r.form.name), std::string::npos);
    }
  }
  const auto records = stored(files_ / "posts.json");
  // Must hold before the loop, which uses the record number to index rows and passwords.
  ASSERT_EQ(records.size(), std::size(rows));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(records[i].name, rows[i].form.name);
    // "failed" equals no content in the table, so a failed decryption can't pass, not even for the
    // empty text.
    EXPECT_EQ(cipher::decrypt(records[i].crypt, passwords[i]).value_or("failed"), rows[i].form.content);
  }
}

// The date follows the process's TZ, which is read again after tzset.
class time_zone {
 public:
  explicit time_zone(const char* tz) {
    // The value is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A copy would restore TZ a second time, perhaps in the middle of another zone's use.
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;
  ~time_zone() {
    // An unset TZ means the system's default zone, so it has to be unset again and not set to an
    // empty string.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(local_date_text, same_instant_reads_differently_in_each_time_zone) {
  struct row {
    const char* tz;
    // The first instant is 14:07:09 in UTC, nine hours later in Tokyo and five earlier in New
    // York, where summer time has not begun. The last one is still 14:59:59 in UTC, one second
    // before Tokyo's new year.
    std::time_t when;
    std::string_view text;
  };
  const row rows[] = {
      {"UTC", 1709647629, "05/03/2024@14:07:09"},
      {"Asia/Tokyo", 1709647629, "05/03/2024@23:07:09"},
      {"America/New_York", 1709647629, "05/03/2024@09:07:09"},
      {"UTC", 0, "01/01/1970@00:00:00"},
      {"Asia/Tokyo", 1704034799, "31/12/2023@23:59:59"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tz);
    const time_zone zone(r.tz);
    EXPECT_EQ(local_date_text(r.when), r.text);
  }
}

TEST_F(post_index_test, record_date_is_the_local_time_of_the_process) {
  for (const char* tz : {"UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    std::filesystem::remove(files_ / "posts.json");
    const time_zone zone(tz);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(submit({"t", "n"}).status, 200u);
    const std::time_t after = std::time(nullptr);
    const auto records = stored(files_ / "posts.json");
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> possible;
    // The clock may tick during the submission, so the text of each second from before to after is
    // allowed. This runs while zone is alive, so both sides use the same time zone.
    for (std::time_t t = before; t <= after; ++t) possible.push_back(local_date_text(t));
    EXPECT_THAT(possible, ::testing::Contains(records[0].date));
  }
}

TEST_F(post_index_test, failed_save_is_reported_and_answered_as_a_failure) {
  struct row {
    const char* what;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& files)> arrange;
    std::string_view line;
  };
  // /dev/full can be opened but fails each write with ENOSPC, so the second case breaks at the
  // write and the first for want of a directory.
  const row rows[] = {
      {"no Files directory",
       [](const auto&, const auto& files) { std::filesystem::remove_all(files); },
       "Could not save the post, got No such file or directory (os error 2)\n"},
      {"store on a full device",
       [](const auto&, const auto& files) { std::filesystem::create_symlink("/dev/full", files / "posts.json"); },
       "Could not save the post, got No space left on device (os error 28)\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears what the case before arranged. remove_all() deletes a symlink itself and does not
    // touch its target.
    std::filesystem::remove_all(files_);
    std::filesystem::create_directory(files_);
    r.arrange(root_, files_);
    stderr_capture err;
    const http::answer a = submit({"secret text", "n"});
    // text() also ends the capture, so it is called after submit() has returned.
    EXPECT_EQ(err.text(), r.line);
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, harness::not_saved_text);
    EXPECT_EQ(a.body.find("/decrypt/"), std::string::npos);
  }
  // With no Files directory, nothing was created anywhere.
  std::filesystem::remove_all(files_);
  stderr_capture err;
  EXPECT_EQ(submit({"t", "n"}).status, 500u);
  (void)err.text();
  // Files was the one entry under root_, so anything found here was created by the submission.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(post_index_test, failed_save_page_keeps_the_header_template) {
  put("header.html", harness::doctype_header_html);
  // A directory in the store's place makes the save fail while header.html stays readable. The
  // reason depends on the failing call, so the check below covers just the start of the line.
  std::filesystem::create_directory(files_ / "posts.json");
  stderr_capture err;
  const http::answer a = submit({"t", "n"});
  EXPECT_THAT(err.text(), ::testing::StartsWith("Could not save the post, got "));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, std::string(harness::doctype_header_html) + std::string(harness::not_saved_text));
}

TEST_F(post_index_test, random_source_failure_stores_nothing) {
  // Returning false is how a source reports failure. Without random words there is no password, so
  // no record may be written.
  random_words broken([](std::span<unsigned char>) { return false; });
  const fake_request req{{"Host", "example.org"}};
  stderr_capture err;
  const http::answer a = post_index(files(), broken, {"t", "n"}, req.get());
  EXPECT_EQ(err.text(), "Could not save the post, got no random bytes from the operating system\n");
  EXPECT_EQ(a.status, 500u);
  EXPECT_FALSE(std::filesystem::exists(files_ / "posts.json"));
}

}  // namespace
}  // namespace tolvek::pages
