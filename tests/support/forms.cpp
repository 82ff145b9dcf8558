/*
 * Builds the percent-escaped form POST that a client submits and takes apart the link at the end
 * of the page that answers it. The id and password cut from that link come with the path itself,
 * ready for a follow-up GET.
 */
#include "support/forms.hpp"

#include <cctype>
#include <charconv>

namespace tolvek::harness {

std::string form_body(std::string_view name, std::string_view content) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // 14 is "name=" (5) plus "&content=" (9); an escaped byte takes three characters, so the string
  // never regrows.
  out.reserve(14 + 3 * (name.size() + content.size()));
  const auto put = [&](std::string_view text) {
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      // The bound keeps a locale from letting bytes above ASCII through as letters.
      if (std::isalnum(b) != 0 && b < 0x80) {
        out.push_back(c);
      } else {
        out += {'%', hex[b >> 4], hex[b & 15]};
      }
    }
  };
  out += "name=";
  put(name);
  out += "&content=";
  put(content);
  return out;
}

std::string form_post(std::string_view name, std::string_view content, std::string_view host, std::string_view extra) {
  const std::string body = form_body(name, content);
  std::string r = "POST / HTTP/1.1\r\nHost: ";
  r.append(host).append("\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
  // Content-Length counts the escaped body, and the "\r\n" after `extra` ends the head.
  r.append(std::to_string(body.size())).append("\r\n").append(extra).append("\r\n").append(body);
  return r;
}

std::optional<post_link> find_link(std::string_view page) {
  constexpr std::string_view opening = "\nPost saved <a href=\"http://";
  constexpr std::string_view closing = "\">here</a>";
  const auto at = page.rfind(opening);
  if (at == std::string_view::npos || !page.ends_with(closing)) return std::nullopt;
  const std::string_view href = page.substr(at + opening.size(), page.size() - at - opening.size() - closing.size());
  const auto path_at = href.find("/decrypt/");
  if (path_at == std::string_view::npos) return std::nullopt;
  post_link l;
  l.host = href.substr(0, path_at);
  l.path = href.substr(path_at);
  // "/decrypt/" is 9 characters: "/decrypt/42/abc" leaves "42/abc", so id 42 and password "abc".
  const std::string_view rest = std::string_view(l.path).substr(9);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, l.id);
  // Digits must fill the whole segment: "4x" stops early and is refused.
  if (ec != std::errc() || end != rest.data() + slash) return std::nullopt;
  l.password = rest.substr(slash + 1);
  return l;
}

}  // namespace tolvek::harness
