#include "store/post.hpp"

#include "text/json.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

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

// The text with its escapes, without the quotation marks around it. The stored
// text of a large post is hundreds of kilobytes of Base64 with nothing to escape,
// so the stretches between escapes are found sixteen bytes at a time.
void append_json_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = text::find_json_special(run, end); p != end; p = text::find_json_special(p, end)) {
    out.append(run, static_cast<std::size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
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
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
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
