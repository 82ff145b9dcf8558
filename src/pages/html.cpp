#include "pages/html.hpp"

#include <simdjson.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::pages {

namespace {

constexpr bool needs_escape(char c) noexcept {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

std::string_view reference_for(char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "&#39;";
  }
}

// Closes the descriptor on every return path of read_template.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) noexcept : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  // Copy clean runs in one go: most texts hold none of the five characters.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text.substr(start, i - start));
    out.append(reference_for(text[i]));
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string read_template(const std::filesystem::path& file) { return read_template(file, 0); }

std::string read_template(const std::filesystem::path& file, std::size_t spare) {
  std::string text;
  // O_NONBLOCK keeps a FIFO put in the template's place from stalling the worker;
  // it changes nothing for a regular file.
  const file_descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    text.reserve(spare);
    return text;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    text.reserve(spare);
    return text;
  }
  const auto expected = static_cast<std::size_t>(st.st_size);
  text.resize(expected);
  text.reserve(expected + spare);
  // One read for a file that keeps its size; a file that is rewritten while we
  // read gives what the reads returned, checked as UTF-8 like any other text.
  std::size_t got = 0;
  while (got < expected) {
    const ssize_t n = ::read(fd.get(), text.data() + got, expected - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      return text;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!simdjson::validate_utf8(text.data(), text.size())) text.clear();
  return text;
}

}  // namespace tolvek::pages
