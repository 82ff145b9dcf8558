#include "cipher/cipher.hpp"
#include "pages/handlers.hpp"
#include "pages/html.hpp"
#include "sys/calls.hpp"
#include "text/html.hpp"

#include <charconv>
#include <utility>

namespace tolvek::pages {

namespace {

void report_save_failure(std::string_view description) {
  std::string line = "Could not save the post, got ";
  line.append(description);
  line.push_back('\n');
  sys::write_error_line(line);
}

// A failed save must not look like a success: no link, since it would lead nowhere.
http::answer not_saved(const site& files) {
  std::string page = read_template(files.header_template);
  page.append("\nYour post could not be saved. Please try again later.");
  return page_answer(500, std::move(page));
}

// The record's line is built in a buffer that each worker thread keeps between
// submissions: a large post's line then lands in pages that are mapped already,
// where a fresh buffer of that size costs more in page faults than the copy.
// A buffer that grew past keep_limit is let go, so an idle worker holds little.
class line_buffer {
 public:
  line_buffer() : line_(std::move(spare())) { line_.clear(); }
  line_buffer(const line_buffer&) = delete;
  line_buffer& operator=(const line_buffer&) = delete;
  ~line_buffer() {
    if (line_.capacity() <= keep_limit) spare() = std::move(line_);
  }
  std::string& get() { return line_; }

 private:
  // Enough for the line of the largest form the body limit lets through.
  static constexpr std::size_t keep_limit = std::size_t{2} << 20;
  static std::string& spare() {
    thread_local std::string kept;
    return kept;
  }
  std::string line_;
};

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string local_date_text(std::time_t when) {
  // localtime_r fails only for years beyond int; the tm then stays zeroed.
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%d/%m/%Y@%H:%M:%S", &local);
  return std::string(text, n);
}

http::answer post_index(const site& files, random_words& rng, const http::Post& form, const http::request& req) {
  // Host comes first: without it nothing is drawn or stored.
  const auto host = req.header_text("host");
  if (!host) return http::text_answer(400, "Missing or invalid Host header.");

  auto password = draw_password(rng);
  if (!password) {
    report_save_failure(password.error().description);
    return not_saved(files);
  }

  // The stored text goes straight into the line, which is written as it is.
  line_buffer buffer;
  std::string& line = buffer.get();
  // Fixed parts, the date and the id digits take less than 128 bytes; a name
  // with escapes may still make the line grow.
  line.reserve(128 + form.name.size() + cipher::encrypted_size(form.content.size()));
  store::append_line_start(line, form.name);
  cipher::append_encrypted(line, form.content, *password);
  const std::string date = local_date_text(std::time(nullptr));
  const auto id = rng.next();
  if (!id) {
    report_save_failure(id.error().description);
    return not_saved(files);
  }
  store::append_line_end(line, date, *id);
  if (auto saved = store::append_post_line(line, files.store); !saved) {
    report_save_failure(saved.error().description);
    return not_saved(files);
  }

  constexpr std::string_view before_host = "\nPost saved <a href=\"http://";
  constexpr std::string_view after_password = "\">here</a>";
  // Room for the longest page: every Host byte escaped to six, a 20-digit id.
  const std::size_t rest = before_host.size() + host->size() * 6 + 9 + 20 + 1 + password->size() + after_password.size();
  std::string page = read_template(files.header_template, rest);
  page.append(before_host);
  text::append_html_escaped(page, *host);
  page.append("/decrypt/");
  append_decimal(page, *id);
  page.push_back('/');
  page.append(*password);
  page.append(after_password);
  return page_answer(200, std::move(page));
}

}  // namespace tolvek::pages
