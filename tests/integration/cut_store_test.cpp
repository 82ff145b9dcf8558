// An operator who empties or shortens Files/posts.json while the service runs,
// through the real binary: while another thread keeps cutting the store short in
// place (to nothing, to half, inside a line, inside a character) and writing it
// back, many clients ask for the index and for views of a large store. The
// service must live through it, and every answer it calls complete must be one
// the store could give at some moment: the page of the lines then in the file, a
// view or a not-found page, or the store-unreadable answer. A page cut off by a
// cut under it may end early, but only short of its Content-Length.
#include "integration/harness.hpp"

#include "cipher/cipher.hpp"
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvek {
namespace {

using harness::client;
using harness::millis;
using harness::service;
using harness::since;
using harness::steady;
using harness::under_thread_sanitizer;
using namespace std::chrono_literals;

// Under ThreadSanitizer, a smaller store makes as many passes meet a cut.
constexpr std::size_t store_lines = under_thread_sanitizer ? 60'000 : 300'000;
constexpr auto cutting_time = 8s;
constexpr std::size_t client_threads = 8;

/// A post that a view can open: its record, its password and its text.
struct readable_post {
  store::EncryptedPost record;
  std::string password;
  std::string text;
  std::string browser_page;  ///< the view a browser gets, header template included
};

/// The store the tests cut: `store_lines` lines as the service writes them, with
/// three readable posts on the first, the middle and the last line. The names
/// hold "é", so that a cut can fall inside a character.
struct large_store {
  std::string text;                  ///< the whole file
  std::vector<std::size_t> line_end;  ///< the offset after each line's line feed
  std::string rows;                   ///< every row of the table, in file order
  std::vector<std::size_t> row_end;   ///< the offset in `rows` after each row
  std::vector<readable_post> posts;   ///< on the first, the middle and the last line
  std::size_t name_offset = 0;        ///< where "é" starts in a filler line
};

readable_post make_post(std::uint64_t id, std::string password) {
  readable_post p;
  p.password = std::move(password);
  p.text = "cut <" + std::to_string(id) + "> & kept";
  p.record = store::EncryptedPost{"reader", cipher::encrypt(p.text, p.password), "01/02/2025@03:04:05", id};
  p.browser_page = std::string(harness::titled_header_html) +
                   "\n<b>Save the link to this page ! We will not store it anywhere.</b><br><br>"
                   "<i>This page can be also be accessed using curl or wget.</i><hr>\n<h2>reader</h2>\n"
                   "<i>01/02/2025@03:04:05</i><br><br>\n<pre>\ncut &lt;" +
                   std::to_string(id) + "&gt; &amp; kept\n</pre>\n</body>\n</html>";
  return p;
}

const large_store& the_store() {
  static const large_store s = [] {
    large_store out;
    out.posts = {make_post(11, std::string(64, 'a')), make_post(22, std::string(32, 'b') + std::string(32, 'C')),
                 make_post(33, std::string(64, '7'))};
    const std::size_t at[] = {0, store_lines / 2, store_lines - 1};
    out.text.reserve(store_lines * 80);
    out.rows.reserve(store_lines * 76);
    for (std::size_t i = 0, next = 0; i < store_lines; ++i) {
      store::EncryptedPost filler{"n\xC3\xA9", "QUJDREVGR0hJSktMTU5PUA==", "05/03/2024@14:07:09", 1'000'000'007 * (i + 1)};
      const bool readable = next < 3 && at[next] == i;
      const store::EncryptedPost& post = readable ? out.posts[next++].record : filler;
      const std::size_t start = out.text.size();
      store::append_line(out.text, post);
      if (out.name_offset == 0 && !readable) out.name_offset = out.text.find("\xC3\xA9", start) - start;
      out.line_end.push_back(out.text.size());
      harness::append_index_row(out.rows, post.date, post.id);
      out.row_end.push_back(out.rows.size());
    }
    return out;
  }();
  return s;
}

/// The index page of the first `lines` lines of the store.
std::string page_of(std::size_t lines) {
  const auto& s = the_store();
  return std::string(harness::plain_index_html) + std::string(harness::index_table_head) +
         s.rows.substr(0, lines == 0 ? 0 : s.row_end[lines - 1]) + std::string(harness::index_table_end) +
         std::string(harness::index_page_end);
}

/// How many lines an index page of `size` bytes shows, if a page of some first
/// lines of the store has that size.
std::optional<std::size_t> lines_in_page_of_size(std::size_t size) {
  const std::size_t fixed =
      harness::plain_index_html.size() + harness::index_table_head.size() + harness::index_table_end.size() +
      harness::index_page_end.size();
  if (size < fixed) return std::nullopt;
  const std::size_t rows = size - fixed;
  if (rows == 0) return 0;
  const auto& ends = the_store().row_end;
  const auto it = std::lower_bound(ends.begin(), ends.end(), rows);
  if (it == ends.end() || *it != rows) return std::nullopt;
  return static_cast<std::size_t>(it - ends.begin()) + 1;
}

/// Whether `body` is the start (or all) of the index page of the first `lines`
/// lines, compared piece by piece without building the page.
bool starts_page_of(std::string_view body, std::size_t lines) {
  const auto& s = the_store();
  const std::string_view rows = std::string_view(s.rows).substr(0, lines == 0 ? 0 : s.row_end[lines - 1]);
  for (const std::string_view piece :
       {harness::plain_index_html, harness::index_table_head, rows, harness::index_table_end, harness::index_page_end}) {
    const std::size_t n = std::min(piece.size(), body.size());
    if (body.substr(0, n) != piece.substr(0, n)) return false;
    body.remove_prefix(n);
    if (body.empty()) return true;
  }
  return body.empty();
}

/// How the service process ended, for a failure message: the signal by name,
/// the sanitizer's own headline when one reported the fault, and the end of its
/// standard error.
std::string how_it_ended(const harness::exit_status& end) {
  std::string text;
  if (end.exited) {
    text = "exited with status " + std::to_string(end.code);
  } else if (end.signal != 0) {
    const char* abbrev = ::sigabbrev_np(end.signal);
    text = "was killed by signal " + std::to_string(end.signal) + " (SIG" + (abbrev ? abbrev : "?") + ", " +
           ::strsignal(end.signal) + ")";
  } else {
    text = "ended in no way we know";
  }
  const std::string_view err = end.stderr_text;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t eol = std::min(err.find('\n', at), err.size());
    const std::string_view line = err.substr(at, eol - at);
    if (line.find("ERROR: AddressSanitizer") != std::string_view::npos || line.starts_with("SUMMARY: ")) {
      text += "\n  " + std::string(line);
    }
    at = eol + 1;
  }
  return text + "\nthe end of its standard error:\n" + std::string(err.substr(err.size() > 2000 ? err.size() - 2000 : 0));
}

/// The service's options: a SIGBUS that the service does not handle itself ends
/// it by that signal, not by the address sanitizer's report and status 1.
harness::service_options dies_by_its_signals() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string asan = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
  harness::service_options options;
  options.env = {{"ASAN_OPTIONS", asan + "handle_sigbus=0"}};
  return options;
}

// ---------------------------------------------------------------------------

/// Keeps cutting the store file short in place and writing it back, through one
/// descriptor of its own, as an operator with a shell might: the file stays the
/// same file, and every state it passes through is a first part of the whole
/// store. Cuts go to nothing, to half, to a line's end, inside a line and inside
/// the two bytes of "é"; the rest goes back in pieces of 1 MiB. Every twelfth
/// time the whole store stays for `whole_for`, so that some passes can read it
/// all.
class cutter {
 public:
  cutter(const std::filesystem::path& file, millis whole_for)
      : fd_(::open(file.c_str(), O_WRONLY | O_CLOEXEC)), whole_for_(whole_for) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    thread_ = std::thread([this] { run(); });
  }
  cutter(const cutter&) = delete;
  cutter& operator=(const cutter&) = delete;
  ~cutter() { stop(); }

  /// Stops cutting and leaves the file holding its first `length` bytes.
  void stop(std::optional<std::size_t> length = std::nullopt) {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      const auto& whole = the_store().text;
      EXPECT_TRUE(write_back(0));
      EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(length.value_or(whole.size()))), 0);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] std::size_t cuts() const { return cuts_; }

 private:
  void run() {
    const auto& s = the_store();
    std::mt19937_64 rng(20261220);
    auto any_line = [&] { return std::uniform_int_distribution<std::size_t>(0, s.line_end.size() - 1)(rng); };
    while (!stop_) {
      std::size_t length = 0;
      switch (cuts_ % 5) {
        case 0: length = 0; break;
        case 1: length = s.text.size() / 2; break;
        case 2: length = s.line_end[any_line()]; break;
        case 3: {
          const std::size_t line = any_line();
          const std::size_t start = line == 0 ? 0 : s.line_end[line - 1];
          length = start + std::uniform_int_distribution<std::size_t>(1, s.line_end[line] - start - 1)(rng);
          break;
        }
        case 4: {
          // Between the two bytes of "é" in a filler line.
          std::size_t line = any_line();
          if (line == 0 || line + 1 == s.line_end.size() || line == s.line_end.size() / 2) line = 1;
          length = s.line_end[line - 1] + s.name_offset + 1;
          break;
        }
      }
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        ADD_FAILURE() << "ftruncate: " << std::strerror(errno);
        return;
      }
      ++cuts_;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
      if (!write_back(length)) return;
      if (cuts_ % 12 == 0) {
        std::this_thread::sleep_for(whole_for_);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
      }
    }
  }

  // Writes the store from `from` to its end back in place.
  bool write_back(std::size_t from) {
    const auto& whole = the_store().text;
    while (from < whole.size()) {
      const std::size_t n = std::min<std::size_t>(1 << 20, whole.size() - from);
      const ssize_t put = ::pwrite(fd_, whole.data() + from, n, static_cast<off_t>(from));
      if (put <= 0) {
        ADD_FAILURE() << "pwrite: " << std::strerror(errno);
        return false;
      }
      from += static_cast<std::size_t>(put);
    }
    return true;
  }

  int fd_ = -1;
  millis whole_for_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> cuts_ = 0;
};

/// What the clients saw, shared by their threads: counts by kind and the first
/// few wrong answers.
struct tally {
  std::mutex mutex;
  std::map<std::string, std::size_t> kinds;
  std::vector<std::string> wrong;
  std::size_t wrong_count = 0;

  void count(const std::string& kind) {
    std::lock_guard lock(mutex);
    ++kinds[kind];
  }
  void fault(std::string what) {
    std::lock_guard lock(mutex);
    ++wrong_count;
    if (wrong.size() < 5) wrong.push_back(std::move(what));
  }
  [[nodiscard]] std::size_t of(const std::string& kind) {
    std::lock_guard lock(mutex);
    return kinds[kind];
  }
  [[nodiscard]] std::string report() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [kind, n] : kinds) text += "  " + kind + ": " + std::to_string(n) + "\n";
    return text;
  }
};

/// One request of a client thread and the judge of its answer: a kind to count
/// it under, or the reason the answer is wrong.
struct ask {
  std::string request;
  bool keep_alive = true;
  /// Judges a complete answer.
  std::function<std::expected<std::string, std::string>(const harness::response&)> whole;
  /// Judges the bytes of an answer that the service broke off (head and body so
  /// far, or none); empty when an answer may neither be broken off nor left out.
  std::function<std::expected<std::string, std::string>(std::string_view)> broken_off;
};

/// Lays out the templates and the whole store, starts the service, and checks
/// that it serves the whole page before any cut. How long that page took, in
/// `took`.
void start_on_large_store(service& svc, millis& took) {
  svc.write_file("Files/index.html", harness::plain_index_html);
  svc.write_file("Files/header.html", harness::titled_header_html);
  svc.write_file("Files/posts.json", the_store().text);
  ASSERT_TRUE(svc.start());
  const auto started = steady::now();
  const auto first = harness::round_trip(harness::get("/"), 60s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u);
  ASSERT_TRUE(first->body == page_of(store_lines)) << "the page of the whole store differs from the one built whole";
  took = since(started);
  std::cout << "a store of " << the_store().text.size() << " bytes in " << store_lines << " lines; its "
            << first->body.size() << "-byte page took " << took.count() << " ms\n";
}

/// Runs `client_threads` clients, each asking what `pick` gives it (a kept
/// connection stays open for the next request), for `cutting_time` or until the
/// service dies, while a cutter works on the store. Fails the test
/// when it died, naming how; the clients' counts go to `seen`.
void run_clients_during_cuts(service& svc, const std::function<ask(std::mt19937_64&, std::size_t)>& pick, tally& seen) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < client_threads; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      std::optional<client> c;
      while (!stop) {
        const ask a = pick(rng, t);
        if (!c) {
          auto made = client::connect();
          if (!made) {
            seen.fault("could not connect: " + made.error());
            return;
          }
          c.emplace(std::move(*made));
        }
        if (!c->send(a.request)) {
          // A kept connection that the service closed after its last answer.
          c.reset();
          seen.count("connection closed before a request");
          continue;
        }
        const auto r = c->receive_response(under_thread_sanitizer ? 120s : 30s);
        if (r) {
          if (auto kind = a.whole(*r)) {
            seen.count(*kind);
          } else {
            seen.fault(kind.error());
          }
          if (!a.keep_alive || c->peer_closed()) c.reset();
          continue;
        }
        if (!c->peer_closed()) {
          seen.fault("no answer in time to " + harness::printable(a.request.substr(0, a.request.find('\r'))));
          return;
        }
        const std::string bytes = c->pending();
        c.reset();
        if (!a.broken_off) {
          seen.fault("the connection closed without a whole answer, after " + std::to_string(bytes.size()) +
                     " bytes: " + harness::printable(bytes.substr(0, 200)));
        } else if (bytes.empty()) {
          seen.count("closed before any byte of an answer");
        } else if (auto kind = a.broken_off(bytes)) {
          seen.count(*kind);
        } else {
          seen.fault(kind.error());
        }
      }
    });
  }
  const auto started = steady::now();
  while (since(started) < cutting_time && svc.running()) std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : clients) t.join();
  if (!svc.running()) {
    FAIL() << "the service died while the store was cut: it " << how_it_ended(svc.wait());
  }
}

/// Judges a whole answer to GET /.
std::expected<std::string, std::string> judge_index(const harness::response& r) {
  if (r.status == 500) {
    if (r.body != harness::store_unreadable_text) return std::unexpected("500 with " + harness::printable(r.body));
    return "500, store unreadable";
  }
  if (r.status != 200) return std::unexpected("status " + std::to_string(r.status) + ": " + harness::printable(r.body));
  const auto lines = lines_in_page_of_size(r.body.size());
  if (!lines || !starts_page_of(r.body, *lines)) {
    return std::unexpected("200 with a " + std::to_string(r.body.size()) +
                           "-byte page that is no page of the first lines of the store; it ends " +
                           harness::printable(r.body.substr(r.body.size() > 200 ? r.body.size() - 200 : 0)));
  }
  if (*lines == store_lines) return "200, the whole page";
  if (*lines == 0) return "200, the page of the empty store";
  return "200, the page of the first lines";
}

/// Judges the bytes of an index page that the service broke off: a 200 head
/// whose Content-Length is that of a page of the first lines, and the start of
/// that very page, short of its length.
std::expected<std::string, std::string> judge_broken_index(std::string_view bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return "closed inside the head";
  std::size_t consumed = 0;
  const auto head = harness::parse_response(bytes.substr(0, head_end + 4), consumed, true);
  if (!head || head->status != 200) {
    return std::unexpected("broken off after an answer head that is no 200: " + harness::printable(bytes.substr(0, 200)));
  }
  const std::string length_text = head->header("content-length").value_or("");
  std::size_t length = 0;
  std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  const std::string_view body = bytes.substr(head_end + 4);
  const auto lines = lines_in_page_of_size(length);
  if (!lines) return std::unexpected("a page broken off whose Content-Length " + length_text + " is no page's");
  if (body.size() >= length) return std::unexpected("a page broken off with all its bytes");
  if (!starts_page_of(body, *lines)) {
    return std::unexpected("a page broken off after " + std::to_string(body.size()) +
                           " bytes that differ from the page of the first " + std::to_string(*lines) + " lines");
  }
  return "200 broken off short of its length";
}

// While the store is cut and written back, every index page called complete
// is the page of some first lines of the store, and one broken off is the start
// of such a page short of its length; then, left cut at a line's end, the
// store gives exactly the page of its lines.
TEST(cut_store, index_pages_during_cuts_are_pages_of_lines_that_were_there) {
  service svc(dies_by_its_signals());
  millis one_page{};
  ASSERT_NO_FATAL_FAILURE(start_on_large_store(svc, one_page));
  tally seen;
  const std::size_t kept_lines = store_lines / 3;
  {
    cutter cuts(svc.files() / "posts.json", std::max<millis>(800ms, 2 * one_page));
    run_clients_during_cuts(
        svc,
        [](std::mt19937_64&, std::size_t t) {
          const bool keep_alive = t % 2 == 0;
          return ask{harness::get("/", keep_alive ? "" : "Connection: close\r\n"), keep_alive, judge_index,
                     judge_broken_index};
        },
        seen);
    cuts.stop(the_store().line_end[kept_lines - 1]);
    std::cout << cuts.cuts() << " cuts; the answers:\n" << seen.report();
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(seen.wrong_count, 0u) << "first wrong answers:\n" << testing::PrintToString(seen.wrong);
  EXPECT_GT(seen.of("200, the page of the first lines") + seen.of("200 broken off short of its length"), 0u)
      << "no answer saw the store cut";

  const auto last = harness::round_trip(harness::get("/"), 60s);
  ASSERT_TRUE(last) << "no answer after the cuts";
  EXPECT_EQ(last->status, 200u);
  EXPECT_TRUE(last->body == page_of(kept_lines)) << "the page of the store left cut differs from the one built whole";
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << "the service " << how_it_ended(end);
}

// Views of posts on the first, the middle and the last line during the same
// cuts, from curl and from a browser: the post's own page, the not-found page,
// or the store-unreadable answer, each whole. Left empty, the store finds none
// of them; written back, every one again.
TEST(cut_store, views_during_cuts_show_the_post_or_not_found) {
  service svc(dies_by_its_signals());
  millis one_page{};
  ASSERT_NO_FATAL_FAILURE(start_on_large_store(svc, one_page));
  const auto& posts = the_store().posts;
  const std::string not_found = std::string(harness::titled_header_html) + std::string(harness::no_such_post_text);
  auto target = [](const readable_post& p) { return "/decrypt/" + std::to_string(p.record.id) + "/" + p.password; };
  auto judge_view = [&](const readable_post& p, bool curl) {
    return [&not_found, &p, curl](const harness::response& r) -> std::expected<std::string, std::string> {
      const std::string which = "post " + std::to_string(p.record.id) + (curl ? " (curl)" : " (browser)");
      if (r.status == 500 && r.body == harness::store_unreadable_text) return "500, store unreadable";
      if (r.status != 200) return std::unexpected(which + ": status " + std::to_string(r.status));
      if (r.body == (curl ? p.text + "\n" : p.browser_page)) return "200, the post";
      if (r.body == not_found) return "200, not found";
      return std::unexpected(which + ": 200 with " + harness::printable(r.body.substr(0, 300)));
    };
  };
  tally seen;
  {
    cutter cuts(svc.files() / "posts.json", std::max<millis>(800ms, 2 * one_page));
    run_clients_during_cuts(
        svc,
        [&](std::mt19937_64& rng, std::size_t t) {
          const auto& p = posts[std::uniform_int_distribution<std::size_t>(0, posts.size() - 1)(rng)];
          const bool curl = t % 2 == 0;
          const bool keep_alive = t % 4 < 2;
          std::string request = harness::get_request(
              target(p), {.host = harness::service_host, .agent = curl ? "curl/8.0" : "Mozilla/5.0",
                          .extra = keep_alive ? "" : "Connection: close\r\n"});
          return ask{std::move(request), keep_alive, judge_view(p, curl), nullptr};
        },
        seen);
    cuts.stop(0);
    std::cout << cuts.cuts() << " cuts; the answers:\n" << seen.report();
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(seen.wrong_count, 0u) << "first wrong answers:\n" << testing::PrintToString(seen.wrong);
  EXPECT_GT(seen.of("200, the post"), 0u);
  EXPECT_GT(seen.of("200, not found"), 0u) << "no view saw the store cut";

  for (const bool empty : {true, false}) {
    if (!empty) svc.write_file("Files/posts.json", the_store().text);
    for (const auto& p : posts) {
      SCOPED_TRACE(empty ? "the store left empty" : "the store written back");
      const auto r = harness::round_trip(harness::get_from(target(p), "curl/8.0"), 60s);
      ASSERT_TRUE(r) << "no answer after the cuts";
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, empty ? not_found : p.text + "\n");
    }
  }
  const auto end = svc.stop(SIGTERM);
  EXPECT_TRUE(end.exited && end.code == 0) << "the service " << how_it_ended(end);
}

}  // namespace
}  // namespace tolvek
