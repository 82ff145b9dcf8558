// The store reader on arbitrary store texts, against a second reading of each
// line by Boost.JSON and the record rules written here, and against the writer.
//
// Properties: every line is judged as the reference judges it (where the two
// JSON readers can disagree only about limits, nothing is asserted); every
// accepted record goes through append_line and reads back as the same record,
// and the written line is the reference writer's, so a line already in the
// writer's form is written back byte for byte; the fast and the general read
// paths agree; get_all_posts on the text as a file succeeds exactly when every
// line is a record, with the same records and the table built from them.
#include "fuzz_check.hpp"
// The rows of the table as the tests spell them; header only.
#include "../tests/support/index_table.hpp"

#include "store/detail/store_pass.hpp"
#include "store/detail/whole_reads.hpp"
#include "store/paged_table.hpp"
#include "store/post.hpp"
#include "store/store.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fuzz::check;
using tolvek::store::EncryptedPost;

enum class verdict { record, not_record, unsure };

struct judged {
  verdict v = verdict::not_record;
  EncryptedPost post;
};

// Boost.JSON events checked against the record rules: an object with each of
// the four keys once (others skipped), or an array of exactly four elements;
// strings for name, crypt and date, a plain decimal number for id.
class record_rules {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return open(kind::array); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code&) { return open(kind::object); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    scalar(kind::string);
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    if (depth_ == 1) key_ = text_;
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_bool(bool, boost::json::error_code&) { return other(); }
  bool on_null(boost::json::error_code&) { return other(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  /// The verdict once the whole value has been read.
  [[nodiscard]] judged result() const {
    if (unsure_) return {verdict::unsure, {}};
    if (bad_ || top_ == kind::none) return {verdict::not_record, {}};
    for (const bool s : seen_) {
      if (!s) return {verdict::not_record, {}};
    }
    if (top_ == kind::array && elements_ != 4) return {verdict::not_record, {}};
    return {verdict::record, post_};
  }

 private:
  enum class kind { none, object, array, string, number, other };

  // The field a value at depth 1 fills, or -1 for a skipped member.
  int field_for_value() {
    if (top_ == kind::array) {
      const int f = elements_ < 4 ? static_cast<int>(elements_) : -2;
      ++elements_;
      if (f == -2) bad_ = true;
      return f;
    }
    constexpr std::string_view keys[] = {"name", "crypt", "date", "id"};
    for (int f = 0; f < 4; ++f) {
      if (key_ == keys[f]) {
        if (seen_[static_cast<std::size_t>(f)]) bad_ = true;
        return f;
      }
    }
    return -1;
  }

  void scalar(kind k) {
    if (depth_ == 0) {
      top_ = k;
      bad_ = true;
      return;
    }
    if (depth_ != 1) return;
    const int f = field_for_value();
    if (f < 0) return;
    seen_[static_cast<std::size_t>(f)] = true;
    if (f == 3) {
      if (k != kind::number) bad_ = true;
      return;
    }
    if (k != kind::string) {
      bad_ = true;
      return;
    }
    std::string* fields[] = {&post_.name, &post_.crypt, &post_.date};
    *fields[f] = text_;
  }

  bool number(boost::json::string_view last) {
    text_.append(last.data(), last.size());
    if (depth_ == 1 && ((top_ == kind::array && elements_ == 3) || (top_ == kind::object && key_ == "id"))) {
      // Only the id's own text decides; -0 is left open.
      if (text_.starts_with("-0") && text_.size() == 2) unsure_ = true;
      if (const auto id = fuzz::decimal_u64(text_); id && text_.front() != '+') {
        post_.id = *id;
      } else {
        bad_ = true;
      }
    }
    scalar(kind::number);
    text_.clear();
    return true;
  }

  bool other() {
    scalar(kind::other);
    return true;
  }

  bool open(kind k) {
    if (depth_ == 0) {
      top_ = k;
    } else if (depth_ == 1) {
      const int f = field_for_value();
      if (f >= 0) {
        seen_[static_cast<std::size_t>(f)] = true;
        bad_ = true;
      }
    }
    // The store's JSON reader stops at a depth of 1024.
    if (++depth_ >= 1000) unsure_ = true;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  kind top_ = kind::none;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  bool seen_[4] = {false, false, false, false};
  bool bad_ = false;
  bool unsure_ = false;
  std::string key_;
  std::string text_;
  EncryptedPost post_;
};

judged judge(std::string_view line) {
  boost::json::parse_options opts;
  opts.max_depth = 100000;
  boost::json::basic_parser<record_rules> parser(opts);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec) {
    // Limits of Boost.JSON that the grammar does not have.
    if (ec == boost::json::error::exponent_overflow || ec == boost::json::error::illegal_leading_surrogate ||
        ec == boost::json::error::illegal_trailing_surrogate || ec == boost::json::error::expected_utf16_escape ||
        ec == boost::json::error::too_deep) {
      return {verdict::unsure, {}};
    }
    return {verdict::not_record, {}};
  }
  for (const char c : line.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\r') return {verdict::not_record, {}};
  }
  return parser.handler().result();
}

// The writer's exact line, from the table of escapes.
std::string reference_line(const EncryptedPost& p) {
  const auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
      }
      if (u < 0x20) {
        char esc[7];
        std::snprintf(esc, sizeof esc, "\\u%04x", u);
        out += esc;
        continue;
      }
      out += c;
    }
    return out + "\"";
  };
  return "{\"name\":" + quoted(p.name) + ",\"crypt\":" + quoted(p.crypt) + ",\"date\":" + quoted(p.date) +
         ",\"id\":" + std::to_string(p.id) + "}\n";
}

std::string reference_table(const std::vector<EncryptedPost>& posts) {
  std::string rows;
  for (const auto& p : posts) tolvek::harness::append_index_row(rows, tolvek::harness::escaped_cell(p.date), p.id);
  return tolvek::harness::index_table(rows);
}

struct scanned {
  std::size_t line = 0;
  std::size_t offset = 0;
  std::optional<EncryptedPost> post;
};

std::vector<scanned> scan(std::string_view text) {
  std::vector<scanned> out;
  tolvek::store::scan_lines(text, [&](std::size_t line, std::size_t offset,
                                      const std::expected<tolvek::store::post_view, std::string>& r) {
    out.push_back({line, offset, r ? std::optional<EncryptedPost>(r->to_post()) : std::nullopt});
  });
  return out;
}

void check_round_trip(const EncryptedPost& post) {
  std::string written;
  tolvek::store::append_line(written, post);
  check(written == reference_line(post), "append_line writes the writer's exact form");
  std::string from_view;
  tolvek::store::append_line(from_view, tolvek::store::post_view{post.name, post.crypt, post.date, post.id});
  check(from_view == written, "both append_line overloads write the same line");
  const auto again = scan(written);
  check(again.size() == 1 && again[0].post && *again[0].post == post, "a written record reads back the same");
}

// Both read paths, and any size of block and of read, give the same records or
// stop at the same fault. While an append may be under way, a bad unfinished
// last line is left out by itself: the pass gives what it gives for the text
// without that line.
void check_read_paths(std::string_view text, bool bad_unfinished_last_line) {
  namespace detail = tolvek::store::detail;
  const auto run = [](std::string_view of, detail::read_path path, std::size_t block, std::size_t piece,
                      bool under_way = false) {
    detail::text_source source(of, piece, under_way);
    detail::line_reader reader;
    std::vector<EncryptedPost> posts;
    auto ok = detail::read_store(source, block, reader, path,
                                 [&](const detail::line_record& r) { posts.push_back(r.post.to_post()); });
    // Records before a fault may or may not have been visited, depending on
    // where a block ends: only a whole pass has a result of records. A fault
    // is the same line, offset and description however the text is read (a
    // line longer than the blocks is judged from a cut-down copy of it).
    using fault = std::tuple<std::size_t, std::size_t, std::string>;
    if (!ok) return std::pair{std::vector<EncryptedPost>{}, fault{ok.error().line, ok.error().offset, ok.error().fault}};
    return std::pair{std::move(posts), fault{0, 0, {}}};
  };
  const auto fast = detail::read_path::fast_when_possible;
  const auto whole = run(text, fast, detail::default_block_size, SIZE_MAX);
  check(run(text, detail::read_path::general_only, detail::default_block_size, SIZE_MAX) == whole,
        "fast and general paths agree");
  // Sizes picked from the text itself, so that the input stays the store text.
  const std::size_t block = 1 + text.size() % 97;
  const std::size_t piece = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text.front()) % 17);
  check(run(text, fast, block, piece) == whole, "block and read sizes do not matter");

  const std::string_view without_last = text.substr(0, text.rfind('\n') + 1);
  const auto expected = bad_unfinished_last_line ? run(without_last, fast, detail::default_block_size, SIZE_MAX) : whole;
  check(run(text, fast, detail::default_block_size, SIZE_MAX, true) == expected,
        "an append under way leaves out a bad unfinished last line, and only that line");
  check(run(text, detail::read_path::general_only, block, piece, true) == expected,
        "the line left out does not depend on the path, the blocks or the reads");
}

// The pass reads the writer's usual line inline and any other by the checked
// reading of the writer's form: what the inline reading takes, the checked one
// takes the same way. A line is put before a long one, so that the inline
// reading has the room it asks for, and read with the text ending after it and
// anywhere inside it.
void check_inline_reading(std::string_view line) {
  namespace detail = tolvek::store::detail;
  if (!fuzz::is_utf8(line)) return;
  const std::string text = std::string(line) + "\n{\"name\":\"\",\"crypt\":\"" + std::string(300, 'Q') +
                           "\",\"date\":\"05/03/2024@14:07:09\",\"id\":12345678901234567}\n";
  const auto padded = detail::padded_text::copy_of(text);
  detail::stop_map stops;
  check(stops.scan(padded.data(), padded.size()), "UTF-8 text scans as UTF-8");
  detail::line_reader reader;
  const auto same_reading = [&reader](const detail::padded_text& of, const detail::stop_map& map, const char* end) {
    detail::line_record plain, checked;
    if (const char* next = reader.read_plain<true>(of.data(), end, map.view(), plain)) {
      check(reader.read_checked<true>(of.data(), end, map.view(), checked) == next,
            "the checked reading takes what the inline one takes, up to the same place");
      check(plain.post.to_post() == checked.post.to_post() && plain.id_digits == checked.id_digits,
            "both readings give the same record");
    }
  };
  for (const std::size_t cut : {text.size(), line.size() + 1, line.size(), line.size() / 2}) {
    same_reading(padded, stops, padded.data() + cut);
  }
  // The line as a store's unfinished last line, where the bitmap ends with it.
  const auto alone = detail::padded_text::copy_of(line);
  detail::stop_map alone_stops;
  check(alone_stops.scan(alone.data(), alone.size()), "UTF-8 text scans as UTF-8");
  same_reading(alone, alone_stops, alone.end());
}

const std::filesystem::path& store_file() {
  static const std::filesystem::path file = [] {
    static std::string dir = [] {
      const char* tmp = std::getenv("TMPDIR");
      std::string d = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvek-fuzz-store-XXXXXX";
      if (mkdtemp(d.data()) == nullptr) std::abort();
      return d;
    }();
    // libFuzzer leaves through exit() at the end of a timed run.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::filesystem::path(dir) / "posts.json";
  }();
  return file;
}

// The index page made in parts, with a kept first part of any size, is the page
// built whole: the kept part and the pieces of the rest, as many bytes as the
// rest counted; it fails exactly when the whole table does (`table` empty).
void check_paged_pages(std::string_view text, const std::optional<std::string>& table) {
  const std::string before = "<p>head</p>";
  constexpr std::string_view after = "\n</body>\n</html>";
  for (const std::size_t keep : {std::size_t{0}, before.size() + text.size() % 251, SIZE_MAX}) {
    auto paged = tolvek::store::page_posts_table(before, after, keep, store_file());
    check(paged.has_value() == table.has_value(), "a page made in parts fails exactly when the whole table does");
    if (!paged || !table) continue;
    std::string page = std::move(paged->page);
    if (paged->rest) {
      const std::size_t kept = page.size();
      for (;;) {
        auto piece = paged->rest->next();
        check(piece.has_value(), "the rest of an unchanged file is made");
        if (!piece || piece->empty()) break;
        page += *piece;
      }
      check(page.size() - kept == paged->rest->size(), "the rest is as long as it was counted");
    }
    check(page == before + *table + std::string(after), "a page made in parts is the page built whole");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The lines as the reader must cut them.
  std::vector<std::pair<std::size_t, std::string_view>> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(start, line);
    start = last ? text.size() : lf + 1;
  }

  const auto got = scan(text);
  check(got.size() == lines.size(), "one verdict per line");
  bool all_records = fuzz::is_utf8(text);
  std::vector<EncryptedPost> records;
  for (std::size_t i = 0; i < got.size(); ++i) {
    check(got[i].line == i + 1 && got[i].offset == lines[i].first, "lines numbered and placed in order");
    const judged expected = judge(lines[i].second);
    if (expected.v == verdict::record) {
      check(got[i].post.has_value(), "a valid record is accepted");
      check(*got[i].post == expected.post, "the record read matches the reference");
      if (reference_line(expected.post) == std::string(lines[i].second) + "\n") {
        std::string written;
        tolvek::store::append_line(written, *got[i].post);
        check(written == std::string(lines[i].second) + "\n", "a line in the writer's form is written back byte for byte");
      }
    } else if (expected.v == verdict::not_record) {
      check(!got[i].post.has_value(), "a line that is no record is refused");
    }
    check_inline_reading(lines[i].second);
    if (got[i].post) {
      check_round_trip(*got[i].post);
      records.push_back(*got[i].post);
    } else {
      all_records = false;
    }
  }
  const bool unfinished = !text.empty() && text.back() != '\n';
  check_read_paths(text, unfinished && !got.empty() && !got.back().post);

  {
    std::ofstream out(store_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Dated back, an unfinished last line counts as torn, not as an append that
  // may still be under way (which a load leaves out).
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 10;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, store_file().c_str(), times, 0);
  const auto all = tolvek::store::get_all_posts(store_file());
  check(all.has_value() == all_records, "get_all_posts succeeds exactly when every line is a record");
  check_paged_pages(text, all ? std::optional<std::string>(all->table) : std::nullopt);
  if (all) {
    check(all->records == records, "get_all_posts gives the records in file order");
    check(all->table == reference_table(records), "the table has one row per record");
    const auto table = tolvek::store::get_posts_table(store_file());
    check(table && *table == all->table, "get_posts_table gives the same table");
    if (!records.empty()) {
      const auto id = records.back().id;
      const auto found = tolvek::store::find_post(id, store_file());
      const auto first = std::find_if(records.begin(), records.end(), [&](const auto& p) { return p.id == id; });
      check(found && *found && **found == *first, "find_post gives the first record with the id");
    }
  }
  return 0;
}
