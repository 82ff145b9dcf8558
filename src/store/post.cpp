#include "store/post.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvek::store {
namespace {

// The short escapes of the five control characters that have one; every other
// byte below 0x20 becomes \u00XX with lower-case hex digits.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high = 0x8080808080808080ULL;
constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;

// Whether any of the eight bytes of `w` needs an escape: below 0x20, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t w) noexcept {
  const auto zero = [](std::uint64_t x) { return ~(((x & low7) + low7) | x | low7); };
  const std::uint64_t control = (w - ones * 0x20) & ~w & high;
  return (control | zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\'))) != 0;
}

// The text with its escapes, without the quotation marks around it.
void append_json_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The stored text of a large post is hundreds of kilobytes of Base64 with
    // nothing to escape: skip such stretches a word at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (needs_escape(word)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (const char e = short_escape(c)) {
      out.push_back('\\');
      out.push_back(e);
    } else {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_text(out, text);
  out.push_back('"');
}

}  // namespace

void append_line_start(std::string& out, std::string_view name) {
  out.append("{\"name\":");
  append_json_string(out, name);
  out.append(",\"crypt\":\"");
}

void append_line_end(std::string& out, std::string_view date, std::uint64_t id) {
  out.append("\",\"date\":");
  append_json_string(out, date);
  out.append(",\"id\":");
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
  out.append("}\n");
}

void append_line(std::string& out, const post_view& post) {
  // The fixed parts, three quoted texts and up to twenty digits.
  out.reserve(out.size() + 40 + post.name.size() + post.crypt.size() + post.date.size() + 20);
  append_line_start(out, post.name);
  append_json_text(out, post.crypt);
  append_line_end(out, post.date, post.id);
}

void append_line(std::string& out, const EncryptedPost& post) {
  append_line(out, post_view{post.name, post.crypt, post.date, post.id});
}

}  // namespace tolvek::store
