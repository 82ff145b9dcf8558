// HTML-escaping: the output holds no raw < > " ', every "&" opens one of the
// five references, unescaping gives the input back, and append_html_escaped and
// write_html_escaped add the same text that html_escaped returns.
#include "fuzz_check.hpp"

#include "text/html.hpp"

#include <string>

namespace {

using fuzz::check;

// The references the escaping writes, read back; any other "&" is a fault.
std::string unescape(std::string_view s) {
  constexpr std::pair<std::string_view, char> refs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool known = false;
    for (const auto& [ref, c] : refs) {
      if (s.substr(i, ref.size()) == ref) {
        out.push_back(c);
        i += ref.size();
        known = true;
        break;
      }
    }
    check(known, "every & opens one of the five references");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = tolvek::text::html_escaped(text);
  check(escaped.find_first_of("<>\"'") == std::string::npos, "no raw < > \" ' after escaping");
  check(unescape(escaped) == text, "unescaping gives the input back");

  // Appending keeps what the string held and adds the escaped text.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string out(text.substr(0, cut));
  tolvek::text::append_html_escaped(out, text);
  check(out.size() == cut + escaped.size() && out.compare(0, cut, text.substr(0, cut)) == 0 &&
            out.compare(cut, std::string::npos, escaped) == 0,
        "append_html_escaped appends what html_escaped returns");

  std::string room(tolvek::text::longest_html_reference * size, '\0');
  const char* end = tolvek::text::write_html_escaped(room.data(), text);
  check(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())) == escaped,
        "write_html_escaped writes what html_escaped returns");
  return 0;
}
