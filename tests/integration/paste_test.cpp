// tools/tolvek-paste against the real binary: texts of every kind go in as a
// file and through standard input and come back byte for byte; input that is
// not UTF-8 never reaches the service; the service's refusals, a full store, a
// wrong link and a server that is not there end in a non-zero status and a
// message that says what happened.
#include "harness.hpp"

#include "store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using harness::service;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::string_literals;

// paste() changes into the service's directory before it runs this path, so a relative path would
// be looked up from there and not from where the test started.
const std::string paste_script = TOLVEK_SOURCE_DIR "/tools/tolvek-paste";
// The number appears again as text in the expected 413 message, so a change here needs one there
// as well.
constexpr std::size_t body_limit = 1024000;

// Single quotes keep the shell from reading anything in the word. A quote inside has to close the
// quoted part, stand escaped and open a new one: it's becomes 'it'\''s'. A NUL cannot travel this
// way, because the finished command is handed over as a C string.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A file that is missing or cannot be read gives the same empty string as an empty file, so a test
// that cares about the difference must check for the file itself.
std::string slurp(const fs::path& p) { return harness::file_text(p).value_or(""); }

// The code stays -1 unless the command ended by a normal exit, and so can't be mistaken for a
// status of the client.
struct outcome {
  int code = -1;
  std::string out;
  std::string err;
};

/// Runs the client in the service's directory with `args` (each one word) and
/// `input` on its standard input. The server is 127.0.0.1:8080 unless `url_env`
/// says otherwise ("" leaves TOLVEK_URL unset).
outcome paste(const service& svc, const std::vector<std::string>& args, std::string_view input = {},
              std::string_view url_env = "http://127.0.0.1:8080") {
  // The input travels in a file and not on the command line, which lets it hold NUL and a megabyte
  // of text. The file names are the same for every call, so two calls on one service must not
  // overlap.
  svc.write_file("paste.in", input);
  std::string command = "cd " + shell_word(svc.dir().string()) + " && ";
  // The assignment form has no semicolon because it is a prefix that sets the variable for this
  // one command. The unset form is a command of its own and needs the semicolon.
  command += url_env.empty() ? "unset TOLVEK_URL; " : "TOLVEK_URL=" + shell_word(url_env) + " ";
  command += shell_word(paste_script);
  // g++ 12 at -O2 warns of an overlapping memcpy inside std::string's
  // operator+(const char*, std::string&&) here, a known false positive (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (const auto& a : args) command += " " + shell_word(a);
#pragma GCC diagnostic pop
  // The redirections are relative and land in the service's directory thanks to the cd at the
  // front. Output and error go to separate files so that tests can demand that one of them is
  // empty.
  command += " <paste.in >paste.out 2>paste.err";
  const int status = std::system(command.c_str());
  outcome o;
  // std::system returns a wait status, not an exit code: an exit with 2 arrives as 512 on Linux
  // and has to be unpacked.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = slurp(svc.dir() / "paste.out");
  o.err = slurp(svc.dir() / "paste.err");
  return o;
}

// MatchesRegex compares the whole string, so standard output must be one link and one line feed
// with nothing before or after. The dots are escaped to match only themselves.
const std::string link_pattern = "http://127\\.0\\.0\\.1:8080/decrypt/[0-9]+/[A-Za-z0-9]{64}\n";

/// A service with the example header template, so that the link is read from
/// the page the way operators deploy it.
class paste_service : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.write_file("Files/header.html", slurp(TOLVEK_SOURCE_DIR "/examples/Files/header.html"));
    auto started = svc.start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs its client
    // against a service that did not start.
    ASSERT_TRUE(started) << started.error();
  }
  // GoogleTest builds a new fixture for each test, which is why the tests can count the stored
  // posts from zero.
  service svc;
};

// The range ends at 127 because a single byte from 128 up is not UTF-8 and the client would refuse
// the text.
std::string every_ascii_byte() {
  std::string s;
  for (int b = 0; b < 128; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// A megabyte of lines with tabs, CRLF, NUL, form syntax and multi-byte
// characters; with few "%", "&" and "+" it still fits the form body limit.
std::string megabyte() {
  // The s suffix takes the length from the literal. Without it the string would end at the \x00 in
  // the middle.
  const std::string line = "\tcol\x01umn = 'v\xC3\xA4lue'; // \xE2\x82\xAC \xF0\x9F\x98\x80 \x00 <i>\r\n"s;
  const std::string form_syntax = "100% of a&b+c=d\n";
  std::string s;
  // Every twentieth line, starting with the first, is form syntax. The loop ends at 999900 bytes
  // or a little above, since the longest line adds 40.
  for (int n = 0; s.size() < 999900; ++n) s += n % 20 == 0 ? form_syntax : line;
  // The loop leaves at most 999939 bytes, so the subtraction cannot wrap below zero. The result is
  // exactly 1000000 bytes, which leaves 24000 under the body limit for the field names, the name
  // and the escapes.
  s.append(1000000 - s.size(), 'z');
  return s;
}

TEST_F(paste_service, texts_go_in_and_come_back_byte_for_byte) {
  // The name holds characters with a meaning in form encoding, in HTML and in the shell, so a
  // missing or doubled escape at any of these steps changes it.
  const std::string name = "J\xC3\xBCrgen & co + 100% <tag> \"q\" 'a'=b";
  // Two of the texts are word for word what the service says when a link fails. They must come
  // back as ordinary posts with status 0, so the client can't judge an answer by its text alone.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"every ASCII byte, NUL and the controls included", every_ascii_byte()},
      {"multi-byte UTF-8, a byte order mark and the last code point",
       "\xEF\xBB\xBF\xC3\xA9 \xC3\x9F \xE2\x82\xAC \xF0\x9D\x84\x9E \xE4\xB8\xAD\xE6\x96\x87 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
      {"CRLF line ends", "one\r\ntwo\r\n"},
      {"a lone carriage return", "a\rb"},
      {"no final line feed", "last line"},
      {"line feeds only", "\n\n\n"},
      {"form syntax", "name=x&content=y+z%20%zz%"},
      {"the plain answer to a wrong password", "Error decrypting"},
      {"the answer to a missing post", "Something went wrong. Does the post exist ?\n"},
      {"1 MB", megabyte()},
  };
  std::size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc.write_file("text.in", c.text);
    // The file call gets an empty standard input, so its text can only come from text.in. The two
    // calls also cover both spellings of the option, the value as its own word and after an equals
    // sign.
    const outcome by_file = paste(svc, {"--name", name, "text.in"});
    const outcome by_stdin = paste(svc, {"--name=" + name}, c.text);
    for (const outcome* put : {&by_file, &by_stdin}) {
      ASSERT_EQ(put->code, 0) << put->err;
      EXPECT_THAT(put->out, MatchesRegex(link_pattern));
      EXPECT_EQ(put->err, "");
      // The line feed has to go, or it would become part of the password in the link. A link as
      // the only argument makes the client fetch instead of send.
      const std::string link = put->out.substr(0, put->out.size() - 1);
      const outcome got = paste(svc, {link});
      EXPECT_EQ(got.code, 0) << got.err;
      EXPECT_EQ(got.err, "");
      // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both texts in full, a
      // megabyte each in the last case. A failure shows the size and the first 200 bytes.
      EXPECT_TRUE(got.out == c.text) << "got " << got.out.size() << " bytes: " << harness::printable(got.out.substr(0, 200));
      ++posts;
    }
  }
  const auto records = harness::stored_posts(svc);
  // Ten texts sent in two ways make 20 records. Fetching a post must neither remove it nor add
  // one.
  ASSERT_EQ(records.size(), posts);
  for (const auto& r : records) EXPECT_EQ(r.name, name);
}

TEST_F(paste_service, a_form_at_the_body_limit_is_saved_and_one_byte_more_is_refused) {
  // "name=&content=" and the text make the body.
  const std::string text(body_limit - 14, 'x');
  // Without --name the name field is empty, and x needs no escape, so 1023986 bytes of text and
  // the 14 around them make a body of exactly 1024000.
  const outcome fits = paste(svc, {}, text);
  ASSERT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(paste(svc, {fits.out.substr(0, fits.out.size() - 1)}).out, text);

  const outcome over = paste(svc, {}, text + "y");
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err,
            "tolvek-paste: the service answered 413: URL encoded payload is larger (1024001 bytes) than allowed "
            "(limit: 1024000 bytes).\n");
  // The refused form must leave no record, so only the first post is there.
  EXPECT_EQ(harness::stored_posts(svc).size(), 1u);
}

TEST_F(paste_service, input_that_is_not_utf8_or_empty_is_refused_before_anything_is_sent) {
  // The message names the source, which is standard input, the file or the name. The offset counts
  // bytes, not characters, and points at the start of the broken sequence: in "caf", a two-byte
  // letter and a cut sequence, the letter takes offsets 3 and 4 and the answer is 5.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {"a lead byte without its continuation", {}, "ok \xC3\x28", "standard input is not UTF-8 text (first bad byte at offset 3)"},
      {"a stray continuation byte", {}, "\x80", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      {"an overlong form", {}, "a\xC0\x80", "standard input is not UTF-8 text (first bad byte at offset 1)"},
      {"a surrogate", {}, "\xED\xA0\x80", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      {"a code point past U+10FFFF", {}, "\xF4\x90\x80\x80", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      {"0xFF", {}, "\xFF", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      // iconv names no position when the input ends inside a character.
      {"a sequence cut off at the end", {}, "abcd\xE2\x82", "standard input is not UTF-8 text (first bad byte at offset 4)"},
      {"a lone lead byte as the whole text", {}, "\xC3", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      {"a four-byte sequence cut after three", {}, "\xF0\x9F\x98", "standard input is not UTF-8 text (first bad byte at offset 0)"},
      {"a cut sequence after a whole one", {}, "caf\xC3\xA9\xE2\x82", "standard input is not UTF-8 text (first bad byte at offset 5)"},
      {"a cut surrogate at the end", {}, "ab\xED\xA0", "standard input is not UTF-8 text (first bad byte at offset 2)"},
      {"a cut sequence far into a file", {"long.txt"}, std::string(100000, 'a') + "\xE2", "long.txt is not UTF-8 text (first bad byte at offset 100000)"},
      {"a name cut inside a character", {"--name", "ab\xC3"}, "text", "the name is not UTF-8 text (first bad byte at offset 2)"},
      {"Latin-1 in a file", {"latin1.txt"}, "caf\xE9\n", "latin1.txt is not UTF-8 text (first bad byte at offset 3)"},
      {"a name that is not UTF-8", {"--name", "\xFF"}, "text", "the name is not UTF-8 text (first bad byte at offset 0)"},
      {"an empty text", {}, "", "standard input is empty"},
  };
  // The rows that name a file read these copies, not their input column, which only goes to
  // standard input.
  svc.write_file("latin1.txt", "caf\xE9\n");
  svc.write_file("long.txt", std::string(100000, 'a') + "\xE2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = paste(svc, c.args, c.input);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr("nothing was sent"));
  }
  // The fixture's store starts without this file, so one look after the loop covers the whole
  // table: a single accepted post would have created it.
  EXPECT_FALSE(fs::exists(svc.files() / "posts.json"));
}

TEST_F(paste_service, links_that_open_nothing_give_the_reason) {
  const outcome put = paste(svc, {}, "secret");
  ASSERT_EQ(put.code, 0) << put.err;
  const std::string link = put.out.substr(0, put.out.size() - 1);
  // Only the last character changes, and it stays a letter, so the link keeps its form and its id
  // and fails on the password alone. A link that ends in A gets B, because putting A there again
  // would leave it correct.
  const std::string wrong_password = link.substr(0, link.size() - 1) + (link.back() == 'A' ? "B" : "A");
  const std::string base = "http://127.0.0.1:8080/decrypt/";
  const struct {
    const char* what;
    std::string link;
    std::string message;
  } cases[] = {
      {"a wrong password", wrong_password,
       "could not decrypt the post: the password in the link is wrong, or the stored text is damaged"},
      {"an id that no post has", base + "1/" + std::string(64, 'a'), "Something went wrong. Does the post exist ?"},
      {"an id that is no number", base + "x/y", "the service answered 404: can not parse \"x\" to a u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const outcome o = paste(svc, {c.link});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // The whole message is compared, so the reason must stand alone, without a page's markup
    // around it.
    EXPECT_EQ(o.err, "tolvek-paste: " + c.message + "\n");
  }
}

TEST(paste, a_full_store_is_reported_with_the_services_sentence) {
  service svc;
  svc.write_file("Files/header.html", slurp(TOLVEK_SOURCE_DIR "/examples/Files/header.html"));
  // On Linux /dev/full can be opened, but each write to it fails as on a full disk. The link must
  // be there before the service starts and tries to save.
  fs::create_symlink("/dev/full", svc.files() / "posts.json");
  ASSERT_TRUE(svc.start());
  const outcome o = paste(svc, {}, "text that is lost");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tolvek-paste: the service answered 500: Your post could not be saved. Please try again later.\n");
}

TEST(paste, the_server_comes_from_the_option_then_the_environment_then_the_default) {
  service svc;
  // Nothing listens on port 8080 yet.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""}, {{}, "http://127.0.0.1:8080"}, {{"--url", "http://127.0.0.1:8080"}, "http://127.0.0.1:9"}}) {
    const outcome o = paste(svc, args, "hello", env);
    // Status 3 means that no server was reached, which keeps it apart from 1 for a refusal by the
    // service and 2 for bad input or bad use.
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.out, "");
    // Both hosts are allowed because the first row uses the default, which is spelled localhost.
    // In the third row port 8080 in the message shows that the option was used and not port 9 from
    // the environment.
    EXPECT_THAT(o.err, MatchesRegex("tolvek-paste: cannot reach http://(localhost|127\\.0\\.0\\.1):8080: .*[Cc]onnect.*\n"));
  }

  ASSERT_TRUE(svc.start());
  EXPECT_THAT(paste(svc, {}, "by default", "").out, MatchesRegex("http://localhost:8080/decrypt/[0-9]+/[A-Za-z0-9]{64}\n"));
  EXPECT_THAT(paste(svc, {}, "from the environment").out, MatchesRegex(link_pattern));
  // The option wins over the environment, which names a port nothing listens on.
  EXPECT_THAT(paste(svc, {"--url", "http://127.0.0.1:8080/"}, "from the option", "http://127.0.0.1:9").out,
              MatchesRegex(link_pattern));
  EXPECT_EQ(harness::stored_posts(svc).size(), 3u);
}

// The service is never started here. Status 2 instead of 3 therefore shows that the arguments are
// refused before the client tries to connect.
TEST(paste, bad_use_is_refused_with_status_2) {
  service svc;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"a", "b"}, {"--name"}, {"missing.txt"}}) {
    // front() needs a row with at least one argument, so an empty list must not be added to this
    // table.
    SCOPED_TRACE(args.front());
    const outcome o = paste(svc, args, "text");
    EXPECT_EQ(o.code, 2);
    EXPECT_THAT(o.err, MatchesRegex("tolvek-paste: .+\n"));
  }
}

}  // namespace
}  // namespace tolvek
