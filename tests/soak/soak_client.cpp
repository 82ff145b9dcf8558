// The soak client: drives a running service on 127.0.0.1:8080 with mixed traffic
// for a while, checks every answer against what that request must get, samples
// the service's resident memory and open files, and prints the figures.
//
//   tolvek-soak --pid 4242 --files /tmp/work/Files --seconds 180
//
// Traffic: index pages, views found (plain and HTML), not found and with a wrong
// password, small and large posts, unknown paths, ids that do not parse, bad
// requests, refused forms and heads, and connections that stay idle (before a
// first request and after an answer) or send their head a byte a second. With
// --files it moves the store away every --rotate seconds, as an operator may,
// so that the store stays small and the memory figures show the service rather
// than the size of its store.
//
// Exit status: 0 when every answer was the expected one, the resident memory at
// the end is within --max-growth percent of the figure after warm-up, the
// service holds no more open files after the traffic than before it, and the
// store files hold one whole line per post answered with a link; 1 otherwise;
// 2 for bad arguments.
#include "support/forms.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/requests.hpp"
#include "support/service_texts.hpp"
#include "support/texts.hpp"
#include "text/ascii.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvek::harness::get_from;
using tolvek::harness::millis;
using tolvek::harness::since;
using tolvek::harness::steady;

constexpr std::uint16_t port = tolvek::harness::service_port;
// The service's templates, written by scripts/soak.
constexpr std::string_view header_html = "<html><head><title>soak</title></head><body>\n";
constexpr std::string_view index_tail = "</table>\n</body>\n</html>";

/// A view of an id that the store does not hold, whatever the client.
std::string not_found_page() { return std::string(header_html) + std::string(tolvek::harness::no_such_post_text); }

// One connection ------------------------------------------------------------------

using tolvek::harness::client;
using reply = tolvek::harness::response;
using tolvek::harness::post_link;

std::optional<client> open_connection() {
  auto c = client::connect(port, 3s);
  if (!c) return std::nullopt;
  return std::move(*c);
}

/// One whole answer in HTTP/1.1; empty on a timeout, a close before it, or bytes that are no such answer.
std::optional<reply> read_reply(client& c, millis timeout = 10s) {
  auto r = c.receive_response(timeout);
  if (!r || r->version != "HTTP/1.1") return std::nullopt;
  return r;
}

bool says_close(const reply& r) {
  const auto connection = r.header("connection");
  return connection && tolvek::text::iequals(*connection, "close");
}

// Requests ---------------------------------------------------------------------

/// The link on a submission page, to a post on this service with a whole password.
std::optional<post_link> link_in(std::string_view page) {
  auto l = tolvek::harness::find_link(page);
  if (!l || l->host != "127.0.0.1:8080" || l->password.size() != 64) return std::nullopt;
  return l;
}

std::string text_of(std::mt19937_64& rng, std::size_t size) {
  return tolvek::harness::mixed_text(rng, size, "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789",
                                     {"\n", "&", "<i>", "\"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, 50);
}

// Tallies ----------------------------------------------------------------------

/// Answers by kind of request and status, and the answers that were not the
/// expected ones, with a few examples.
class tally {
 public:
  void count(const std::string& kind, const std::string& outcome) {
    const std::scoped_lock lock(guard_);
    ++counts_[{kind, outcome}];
  }
  void unexpected(const std::string& kind, const std::string& what) {
    const std::scoped_lock lock(guard_);
    ++unexpected_;
    ++counts_[{kind, "unexpected"}];
    if (examples_.size() < 20) examples_.push_back(kind + ": " + what);
  }
  [[nodiscard]] std::size_t unexpected_count() const {
    const std::scoped_lock lock(guard_);
    return unexpected_;
  }
  void print() const {
    const std::scoped_lock lock(guard_);
    std::size_t total = 0;
    std::printf("answers by request and outcome:\n");
    for (const auto& [key, n] : counts_) {
      std::printf("  %-28s %-12s %10zu\n", key.first.c_str(), key.second.c_str(), n);
      total += n;
    }
    std::printf("  %-41s %10zu\n", "all", total);
    std::printf("unexpected: %zu\n", unexpected_);
    for (const auto& e : examples_) std::printf("  %s\n", e.c_str());
  }

 private:
  mutable std::mutex guard_;
  std::map<std::pair<std::string, std::string>, std::size_t> counts_;
  std::size_t unexpected_ = 0;
  std::vector<std::string> examples_;
};

/// Posts whose links are known, for the views. The store is moved away from
/// time to time, as an operator may do; its posts then leave the pool, and a
/// view that was already under way may find its post gone.
class link_pool {
 public:
  struct entry {
    post_link link;
    std::string text;
    std::uint64_t generation = 0;
  };
  void add(post_link link, std::string text) {
    const std::scoped_lock lock(guard_);
    auto e = std::make_shared<const entry>(entry{std::move(link), std::move(text), generation_});
    // Past the cap, an old entry makes room: views still reach old posts.
    if (entries_.size() < 4000) {
      entries_.push_back(std::move(e));
      return;
    }
    const std::size_t slot = e->link.id % entries_.size();
    entries_[slot] = std::move(e);
  }
  std::shared_ptr<const entry> pick(std::uint64_t draw) const {
    const std::scoped_lock lock(guard_);
    if (entries_.empty()) return nullptr;
    return entries_[draw % entries_.size()];
  }
  /// Runs `move_store` with the pool emptied and no view able to pick a post of the old store.
  template <class Move>
  void rotate(Move&& move_store) {
    const std::scoped_lock lock(guard_);
    move_store();
    entries_.clear();
    ++generation_;
  }
  [[nodiscard]] bool rotated_since(const entry& e) const {
    const std::scoped_lock lock(guard_);
    return e.generation != generation_;
  }

 private:
  mutable std::mutex guard_;
  std::vector<std::shared_ptr<const entry>> entries_;
  std::uint64_t generation_ = 0;
};

struct options {
  int seconds = 180;
  int pid = 0;
  int warmup = -1;  // -1: a fifth of the run, 10 to 60 s, at most half of it
  int rotate = 5;   // seconds between moves of the store; 0: never
  std::filesystem::path files;
  int threads = 6;
  int rate = 1500;  // requests a second over all traffic threads
  int posts_per_second = 10;  // 0: no posts after the first
  int idle = 40;
  int slow = 40;
  double max_growth = 10.0;
};

// The request kinds and what each must get ------------------------------------------

/// One request of the traffic threads on a kept-alive connection: what to send,
/// and the check of its answer (an empty result when it is the expected one).
struct exchange_check {
  std::string kind;
  std::string request;
  std::function<std::string(const reply&)> check;
  bool closes = false;  ///< the service closes the connection after this answer
};

/// The start of `bytes` on one line, for the examples of unexpected answers.
std::string shown(std::string_view bytes) {
  const std::string out = tolvek::harness::printable(bytes.substr(0, 160));
  return bytes.size() > 160 ? out + "..." : out;
}

std::string expect_status(const reply& r, unsigned status) {
  return r.status == status ? std::string() : "status " + std::to_string(r.status);
}

exchange_check next_request(std::mt19937_64& rng, const link_pool& pool) {
  const auto draw = rng();
  const unsigned pick = static_cast<unsigned>(draw % 100);
  const auto entry = pool.pick(draw >> 8);
  if (pick < 25) {
    return {"GET /", get_from("/"), [](const reply& r) {
              if (auto s = expect_status(r, 200); !s.empty()) return s;
              return r.body.ends_with(index_tail) ? std::string() : "index without its table";
            }};
  }
  if (pick < 50 && entry) {
    return {"GET view, found (curl)", get_from("/decrypt/" + std::to_string(entry->link.id) + "/" + entry->link.password),
            [entry, &pool](const reply& r) {
              if (auto s = expect_status(r, 200); !s.empty()) return s;
              if (r.body == entry->text + "\n") return std::string();
              return r.body == not_found_page() && pool.rotated_since(*entry)
                         ? std::string()
                         : "not the posted text";
            }};
  }
  if (pick < 58 && entry) {
    return {"GET view, found (browser)",
            get_from("/decrypt/" + std::to_string(entry->link.id) + "/" + entry->link.password, "Mozilla/5.0"),
            [entry, &pool](const reply& r) {
              if (auto s = expect_status(r, 200); !s.empty()) return s;
              if (r.body.starts_with(std::string(header_html) + "\n<b>Save the link")) return std::string();
              return r.body == not_found_page() && pool.rotated_since(*entry)
                         ? std::string()
                         : "not the post page";
            }};
  }
  if (pick < 63 && entry) {
    return {"GET view, wrong password", get_from("/decrypt/" + std::to_string(entry->link.id) + "/" + std::string(64, 'W')),
            [entry, &pool](const reply& r) {
              if (auto s = expect_status(r, 200); !s.empty()) return s;
              if (r.body == "Error decrypting\n") return std::string();
              return r.body == not_found_page() && pool.rotated_since(*entry)
                         ? std::string()
                         : "not the decryption error";
            }};
  }
  if (pick < 75) {
    // Drawn ids of 64 bits: a clash with a stored post is not to be expected.
    return {"GET view, not found", get_from("/decrypt/" + std::to_string(rng()) + "/x"), [](const reply& r) {
              if (auto s = expect_status(r, 200); !s.empty()) return s;
              return r.body == not_found_page() ? std::string() : "not the not-found page";
            }};
  }
  if (pick < 85) {
    return {"GET unknown path", get_from("/nope/" + std::to_string(pick)), [](const reply& r) {
              if (auto s = expect_status(r, 404); !s.empty()) return s;
              return r.body.empty() ? std::string() : "a body";
            }};
  }
  if (pick < 92) {
    return {"GET view, bad id", get_from("/decrypt/abc/x"), [](const reply& r) {
              if (auto s = expect_status(r, 404); !s.empty()) return s;
              return r.body == "can not parse \"abc\" to a u64" ? std::string() : "not the parse error";
            }};
  }
  if (pick < 96) {
    return {"bad request", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
            [](const reply& r) { return expect_status(r, 400); }, true};
  }
  if (pick < 98) {
    return {"form over the limit",
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000000\r\n\r\n",
            [](const reply& r) { return expect_status(r, 413); }, true};
  }
  std::string fields = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 97; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return {"head of 97 fields", fields + "\r\n", [](const reply& r) { return expect_status(r, 431); }, true};
}

void traffic(const options& o, std::uint64_t seed, const std::atomic<bool>& running, tally& t, const link_pool& pool) {
  std::mt19937_64 rng(seed);
  const auto interval = std::chrono::microseconds(1000000LL * o.threads / std::max(o.rate, 1));
  auto next = steady::now();
  std::optional<client> c;
  while (running) {
    // Behind by more than a second (slow answers): start the pace again rather than burst.
    next = std::max(next + interval, steady::now() - 1s);
    std::this_thread::sleep_until(next);
    if (!c) c = open_connection();
    if (!c) {
      t.unexpected("connect", "refused or timed out");
      continue;
    }
    const auto x = next_request(rng, pool);
    if (!c->send(x.request, 10s)) {
      t.unexpected(x.kind, "could not send");
      c.reset();
      continue;
    }
    const auto r = read_reply(*c);
    if (!r) {
      t.unexpected(x.kind, "no whole answer");
      c.reset();
      continue;
    }
    if (const auto fault = x.check(*r); !fault.empty()) {
      t.unexpected(x.kind, fault + "; the answer began " + shown(r->raw));
    } else {
      t.count(x.kind, std::to_string(r->status));
    }
    if (x.closes || says_close(*r)) {
      if (!c->closed_by_peer(2s)) t.unexpected(x.kind, "not closed after its answer");
      c.reset();
    }
  }
}

/// Posts at a steady pace, one large post in twenty (100, 200 or 300 kB of
/// text in turn), and moves the store away every `o.rotate` seconds so that it
/// stays small. Being the only writer, it moves the store between its posts.
/// Counts the posts answered with a link in `saved`.
void poster(const options& o, const std::atomic<bool>& running, tally& t, link_pool& pool, std::size_t& saved) {
  std::mt19937_64 rng(99);
  const auto interval = std::chrono::microseconds(1000000 / std::max(o.posts_per_second, 1));
  auto next = steady::now();
  auto next_move = next + std::chrono::seconds(o.rotate);
  std::optional<client> c;
  for (std::uint64_t n = 0; running; ++n) {
    next = std::max(next + interval, steady::now() - 1s);
    std::this_thread::sleep_until(next);
    if (o.rotate > 0 && steady::now() >= next_move) {
      next_move += std::chrono::seconds(o.rotate);
      pool.rotate([&] {
        std::error_code ec;
        const auto store = o.files / "posts.json";
        if (std::filesystem::exists(store, ec)) {
          std::filesystem::rename(store, o.files / ("posts.json." + std::to_string(n)), ec);
        }
        if (ec) t.unexpected("moving the store", ec.message());
      });
    }
    const bool large = n % 20 == 19;
    const std::string kind = large ? "POST large" : "POST small";
    std::string text = text_of(rng, large ? 100000 * (1 + (n / 20) % 3) : 20 + rng() % 2000);
    if (!c) c = open_connection();
    if (!c || !c->send(tolvek::harness::form_post("soak " + std::to_string(n), text), 10s)) {
      t.unexpected(kind, "could not send");
      c.reset();
      continue;
    }
    const auto r = read_reply(*c, 30s);
    if (!r) {
      t.unexpected(kind, "no whole answer");
      c.reset();
      continue;
    }
    const auto link = r->status == 200 ? link_in(r->body) : std::nullopt;
    if (!link) {
      t.unexpected(kind, r->status == 200 ? "no link" : "status " + std::to_string(r->status));
      continue;
    }
    t.count(kind, "200");
    ++saved;
    pool.add(*link, std::move(text));
  }
}

// Held connections: silent, idle after an answer, and slow heads ------------------------

void holders(const options& o, const std::atomic<bool>& running, tally& t) {
  enum class role { silent, kept, slow };
  struct held {
    role what;
    std::optional<client> c;
    steady::time_point since{};  ///< connected, or answered for a kept one
    bool answered = false;
    std::size_t sent = 0;
    steady::time_point next_byte{};
  };
  const std::string trickle = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(40, 's');
  const std::string first = get_from("/nope");
  std::vector<held> all;
  for (int i = 0; i < o.idle; ++i) all.push_back({i % 2 == 0 ? role::silent : role::kept, {}, {}, false, 0, {}});
  for (int i = 0; i < o.slow; ++i) all.push_back({role::slow, {}, {}, false, 0, {}});
  const auto name = [](role r) {
    return r == role::silent ? std::string("idle before a request") : r == role::kept ? std::string("idle after an answer")
                                                                                     : std::string("slow head");
  };

  while (running) {
    const auto now = steady::now();
    std::vector<pollfd> polls;
    std::vector<held*> polled;
    for (auto& h : all) {
      if (!h.c) {
        h.c = open_connection();
        if (!h.c) {
          t.unexpected(name(h.what), "could not connect");
          continue;
        }
        h.since = steady::now();
        h.answered = false;
        h.sent = 0;
        h.next_byte = h.since;
        if (h.what == role::kept && !h.c->send(first, 10s)) {
          t.unexpected(name(h.what), "could not send");
          h.c.reset();
          continue;
        }
      }
      if (h.what == role::slow && h.sent < trickle.size() && now >= h.next_byte) {
        if (::send(h.c->fd(), trickle.data() + h.sent, 1, MSG_NOSIGNAL) == 1) ++h.sent;
        h.next_byte += 1s;
      }
      polls.push_back({h.c->fd(), POLLIN, 0});
      polled.push_back(&h);
    }
    ::poll(polls.data(), polls.size(), 100);
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      held& h = *polled[i];
      const std::string kind = name(h.what);
      if (h.what == role::kept && !h.answered) {
        const auto r = read_reply(*h.c, 2s);
        if (!r || r->status != 404) {
          t.unexpected(kind, r ? "status " + std::to_string(r->status) : "no answer to its request");
          h.c.reset();
          continue;
        }
        h.answered = true;
        h.since = steady::now();
        continue;
      }
      const millis held_for = since(h.since);
      if (h.what == role::kept) {
        // After an answer the service closes without a word.
        if (!h.c->closed_by_peer(1s)) {
          t.unexpected(kind, "bytes instead of a quiet close");
        } else if (held_for < 4500ms || held_for > 7500ms) {
          t.unexpected(kind, "closed after " + std::to_string(held_for.count()) + " ms");
        } else {
          t.count(kind, "closed");
        }
      } else {
        const auto r = read_reply(*h.c, 2s);
        if (!r || r->status != 408 || !says_close(*r)) {
          t.unexpected(kind, r ? "status " + std::to_string(r->status) : "no whole answer");
        } else if (held_for < 4500ms || held_for > 7500ms) {
          t.unexpected(kind, "408 after " + std::to_string(held_for.count()) + " ms");
        } else {
          t.count(kind, "408");
        }
      }
      h.c.reset();
    }
  }
}

// The service's own figures -------------------------------------------------------

std::optional<long> resident_kb(int pid) {
  const long kib = tolvek::harness::status_kib(pid, "VmRSS:");
  return kib < 0 ? std::nullopt : std::optional<long>(kib);
}

long open_files(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

/// Waits until the service's open files fall to `target`, for up to `timeout`.
long settle_open_files(int pid, long target, millis timeout) {
  const auto deadline = steady::now() + timeout;
  long n = open_files(pid);
  while (n > target && steady::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    n = open_files(pid);
  }
  return n;
}

bool parse_int(std::string_view text, int& out) {
  return std::from_chars(text.data(), text.data() + text.size(), out).ptr == text.data() + text.size();
}

int usage() {
  std::fprintf(stderr,
               "usage: tolvek-soak --pid PID [--files DIR] [--seconds N] [--warmup N] [--threads N] [--rate N]\n"
               "                   [--posts N] [--rotate N] [--idle N] [--slow N] [--max-growth PERCENT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--pid") ok = parse_int(value, o.pid);
    else if (arg == "--seconds") ok = parse_int(value, o.seconds);
    else if (arg == "--warmup") ok = parse_int(value, o.warmup);
    else if (arg == "--threads") ok = parse_int(value, o.threads);
    else if (arg == "--rate") ok = parse_int(value, o.rate);
    else if (arg == "--posts") ok = parse_int(value, o.posts_per_second);
    else if (arg == "--idle") ok = parse_int(value, o.idle);
    else if (arg == "--slow") ok = parse_int(value, o.slow);
    else if (arg == "--rotate") ok = parse_int(value, o.rotate);
    else if (arg == "--files") o.files = value;
    else if (arg == "--max-growth") o.max_growth = std::stod(std::string(value));
    else ok = false;
    if (!ok) return usage();
  }
  if (o.pid <= 0 || o.seconds < 1 || o.threads < 1) return usage();
  if (o.warmup < 0) o.warmup = std::min(std::clamp(o.seconds / 5, 10, 60), o.seconds / 2);
  if (o.files.empty()) o.rotate = 0;
  if (!resident_kb(o.pid)) {
    std::fprintf(stderr, "tolvek-soak: no process %d\n", o.pid);
    return 2;
  }

  tally t;
  link_pool pool;
  std::size_t posted = 0;
  std::size_t posted_later = 0;

  const long rss_start = resident_kb(o.pid).value_or(0);
  // One round of every kind first, so that what the service sets up on first
  // use is in place before its open files are counted; and the largest posts
  // on connections enough to reach every worker, so that the warm-up need not
  // wait for each worker to meet one.
  {
    std::mt19937_64 rng(1);
    std::mutex guard;
    std::vector<std::thread> primers;
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      primers.emplace_back([&, i] {
        std::mt19937_64 own(i);
        std::string text = text_of(own, 300000);
        auto c = open_connection();
        if (!c || !c->send(tolvek::harness::form_post("primer", text), 10s)) return;
        const auto r = read_reply(*c, 30s);
        const auto link = r ? link_in(r->body) : std::nullopt;
        if (!link) return;
        c->send(get_from("/"), 10s);
        read_reply(*c, 30s);
        c->send(get_from("/decrypt/" + std::to_string(link->id) + "/" + link->password), 10s);
        read_reply(*c, 30s);
        const std::scoped_lock lock(guard);
        pool.add(*link, std::move(text));
        ++posted;
      });
    }
    for (auto& p : primers) p.join();
    std::optional<client> c;
    for (int i = 0; i < 200; ++i) {
      if (!c) c = open_connection();
      if (!c) break;
      const auto x = next_request(rng, pool);
      if (!c->send(x.request, 10s)) break;
      const auto r = read_reply(*c);
      if (!r || x.closes || says_close(*r)) c.reset();
    }
  }
  // The service closes its ends of those connections as it sees them go.
  std::this_thread::sleep_for(1s);
  const long files_before = open_files(o.pid);
  const long rss_primed = resident_kb(o.pid).value_or(0);

  std::printf("soak: %d s against pid %d: %d traffic threads at %d requests/s, %d posts/s, %d idle and %d slow "
              "connections held; warm-up %d s\n",
              o.seconds, o.pid, o.threads, o.rate, o.posts_per_second, o.idle, o.slow, o.warmup);
  std::fflush(stdout);

  std::atomic<bool> running = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back(traffic, std::cref(o), static_cast<std::uint64_t>(i) + 1000u, std::cref(running),
                         std::ref(t), std::cref(pool));
  }
  if (o.posts_per_second > 0) {
    threads.emplace_back(poster, std::cref(o), std::cref(running), std::ref(t), std::ref(pool), std::ref(posted_later));
  }
  threads.emplace_back(holders, std::cref(o), std::cref(running), std::ref(t));

  // Resident memory every few seconds.
  const auto start = steady::now();
  const auto step = std::chrono::seconds(std::clamp(o.seconds / 30, 1, 5));
  std::vector<std::pair<long, long>> samples;  // seconds since start, kB
  long rss_peak = rss_primed;
  for (auto next = start + step; next <= start + std::chrono::seconds(o.seconds); next += step) {
    std::this_thread::sleep_until(next);
    const auto rss = resident_kb(o.pid);
    if (!rss) {
      t.unexpected("service", "the process is gone");
      break;
    }
    samples.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(next - start).count(), *rss);
    rss_peak = std::max(rss_peak, *rss);
  }
  running = false;
  for (auto& th : threads) th.join();
  const long files_after = settle_open_files(o.pid, files_before, 3s);

  t.print();
  std::printf("resident memory (kB), every %lld s:", static_cast<long long>(step.count()));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::printf("%s%ld", i % 10 == 0 ? "\n  " : " ", samples[i].second);
  }
  // A single sample may catch a large post in the middle of its work, so the
  // figures compared are medians of a few samples: the first ones after the
  // warm-up and the last ones of the run.
  std::vector<long> measured;
  for (const auto& [at, kb] : samples) {
    if (at >= o.warmup) measured.push_back(kb);
  }
  const std::size_t window = std::max<std::size_t>(3, measured.size() / 5);
  const auto median = [](std::vector<long> v) {
    if (v.empty()) return 0L;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const std::size_t n = std::min(window, measured.size());
  const long warm = median({measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(n)});
  const long rss_end = median({measured.end() - static_cast<std::ptrdiff_t>(n), measured.end()});
  const double growth = warm > 0 ? 100.0 * static_cast<double>(rss_end - warm) / static_cast<double>(warm) : 0.0;
  std::printf("\nresident memory: start %ld kB, after the first round %ld kB, after warm-up (%d s) %ld kB, end %ld kB "
              "(%+.1f %% since warm-up; medians of %zu samples), peak %ld kB\n",
              rss_start, rss_primed, o.warmup, warm, rss_end, growth, n, rss_peak);
  std::printf("open files of the service: %ld before the traffic, %ld after it\n", files_before, files_after);

  bool failed = false;
  if (t.unexpected_count() > 0) {
    std::printf("FAILED: %zu unexpected answers\n", t.unexpected_count());
    failed = true;
  }
  if (growth > o.max_growth) {
    std::printf("FAILED: resident memory grew %.1f %% after warm-up (at most %.1f %% allowed)\n", growth, o.max_growth);
    failed = true;
  }
  if (files_after > files_before) {
    std::printf("FAILED: the service holds %ld more open files than before the traffic\n", files_after - files_before);
    failed = true;
  }
  if (!o.files.empty()) {
    // Every post answered with a link is one whole line in the store or in one
    // of the stores moved away.
    posted += posted_later;
    std::size_t lines = 0;
    std::size_t stores = 0;
    bool whole = true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(o.files, ec)) {
      if (!e.path().filename().string().starts_with("posts.json")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      char chunk[65536];
      char last = '\n';
      while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        lines += static_cast<std::size_t>(std::count(chunk, chunk + got, '\n'));
        last = chunk[got - 1];
      }
      whole = whole && last == '\n';
      ++stores;
    }
    std::printf("store: %zu lines in %zu files for %zu posts answered with a link\n", lines, stores, posted);
    if (lines != posted || !whole) {
      std::printf("FAILED: the store does not hold one whole line per saved post\n");
      failed = true;
    }
  }
  if (!failed) std::printf("soak passed\n");
  return failed ? 1 : 0;
}
