#include "http/router.hpp"

#include "http/url.hpp"
#include "text/utf8.hpp"

#include <limits>
#include <type_traits>
#include <utility>

namespace tolvek::http {
namespace {

constexpr std::string_view view_prefix = "/decrypt/";

route_result not_found() { return route_refused{answer{404, {}, {}}}; }

bool is_scheme(std::string_view s) noexcept {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (const char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path of the target without its query. HTTP/1.1 servers must accept the
// absolute form ("http://host/path") as well, so its scheme and authority are
// dropped; any other form (such as "*") is returned as it is and matches nothing.
std::string_view target_path(std::string_view target) noexcept {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(target.substr(0, scheme_end))) return target;
  const auto slash = target.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return target.substr(slash);
}

// The quoted segment of the "can not parse" answer escapes '"' and '\' with a
// backslash. Control characters would otherwise reach the client raw (a decoded
// %00 or %0A), so \t, \r and \n are written as those escapes and the other C0
// controls and DEL as \u{xx} in lower-case hex; every other byte, UTF-8
// included, is copied.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += "\\u{";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      out += '}';
      continue;
    }
    out += c;
  }
}

answer unparsable_id(std::string_view segment) {
  std::string body = "can not parse \"";
  append_escaped(body, segment);
  body += "\" to a u64";
  return text_answer(404, std::move(body));
}

// `segments` is what follows "/decrypt/" in the routing-decoded path.
route_result route_show_post(std::string_view segments) {
  const auto slash = segments.find('/');
  if (slash == 0 || slash == std::string_view::npos) return not_found();
  const auto id_segment = segments.substr(0, slash);
  const auto password_segment = segments.substr(slash + 1);
  if (password_segment.empty() || password_segment.find('/') != std::string_view::npos) return not_found();

  // The routing-decoded path is valid UTF-8 already, so a segment without "%"
  // is its own full decoding.
  std::optional<std::uint64_t> id;
  if (id_segment.find('%') == std::string_view::npos) {
    id = parse_u64(id_segment);
  } else {
    id = parse_u64(path_segment(id_segment));
  }
  if (!id) return route_refused{unparsable_id(id_segment)};
  return route_view{*id, path_segment(password_segment)};
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view segment) noexcept {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

route_result application::route(boost::beast::http::verb method, std::string_view target) const {
  using boost::beast::http::verb;
  const std::string_view raw = target_path(target);

  // Most paths have nothing to decode; only build a copy when they do.
  std::string decoded;
  std::string_view path = raw;
  if (raw.find('%') != std::string_view::npos || !text::is_valid_utf8(raw)) {
    decoded = routing_path(raw);
    path = decoded;
  }

  if (path == "/") {
    if (method == verb::get) return route_index{};
    if (method == verb::post) return route_submit{};
    return not_found();
  }
  if (method == verb::get && path.starts_with(view_prefix)) {
    return route_show_post(path.substr(view_prefix.size()));
  }
  return not_found();
}

route_kind kind_of(const route_result& r) noexcept {
  if (std::holds_alternative<route_refused>(r)) return route_kind::refused;
  if (std::holds_alternative<route_submit>(r)) return route_kind::form;
  return route_kind::page;
}

std::string_view handler_name(const route_result& r) noexcept {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using R = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<R, route_index>) return "get_index";
        if constexpr (std::is_same_v<R, route_submit>) return "post_index";
        if constexpr (std::is_same_v<R, route_view>) return "show_post";
        return "no route";
      },
      r);
}

answer application::call(route_result& r, const request& req, const Post* form) const {
  return std::visit(
      [&](auto& v) -> answer {
        using R = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<R, route_index>) {
          return handlers_.get_index();
        } else if constexpr (std::is_same_v<R, route_submit>) {
          return handlers_.post_index(*form, req);
        } else if constexpr (std::is_same_v<R, route_view>) {
          return handlers_.show_post(v.givenid, v.password, req);
        } else {
          return std::move(v.refusal);
        }
      },
      r);
}

}  // namespace tolvek::http
