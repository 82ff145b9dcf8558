// The routing properties shared by the harnesses that route: route() against a
// reference reading of the routing rules written here from scratch. The
// target's path without its query is partly decoded ("%25", "%2F", "%2B" kept)
// and repaired to UTF-8; "/" takes GET and POST; "/decrypt/{givenid}/{password}"
// takes GET with two non-empty segments, each then fully decoded and repaired.
//
//   fuzz::check_route(boost::beast::http::verb::get, "/decrypt/12/pw");
#pragma once

#include "fuzz_check.hpp"

#include "http/router.hpp"
#include "http/url.hpp"

#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace fuzz {

namespace route_detail {

using boost::beast::http::verb;
using tolvek::http::route_index;
using tolvek::http::route_refused;
using tolvek::http::route_submit;
using tolvek::http::route_view;

inline const tolvek::http::application& app() {
  static const tolvek::http::application instance{tolvek::http::handlers{}};
  return instance;
}

inline bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (const char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path routes look at: no query, and for the absolute form ("http://host/p")
// only what follows the authority.
inline std::string_view path_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() == '/') return target;
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || !is_scheme(target.substr(0, sep))) return target;
  const auto slash = target.find('/', sep + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

inline void check_refused_empty(const tolvek::http::route_result& r) {
  const auto* refused = std::get_if<route_refused>(&r);
  check(refused != nullptr, "a path no route has is refused");
  check(refused->refusal.status == 404, "refusal is 404");
  check(refused->refusal.body.empty() && refused->refusal.content_type.empty(),
              "plain 404 has no body and no content type");
}

// The quoted segment of "can not parse" must not let a raw control character or
// an unescaped quotation mark through; a segment without them appears as it is.
inline void check_unparsable_body(std::string_view body, std::string_view segment) {
  constexpr std::string_view head = "can not parse \"";
  constexpr std::string_view tail = "\" to a u64";
  check(body.size() >= head.size() + tail.size() && body.starts_with(head) && body.ends_with(tail),
              "unparsable id body frame");
  const auto inner = body.substr(head.size(), body.size() - head.size() - tail.size());
  bool plain = true;
  for (const char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '"' || c == '\\') plain = false;
  }
  if (plain) check(inner == segment, "a plain segment is quoted as it is");
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto b = static_cast<unsigned char>(inner[i]);
    check(b >= 0x20 && b != 0x7F, "no raw control character in the quoted segment");
    if (inner[i] == '\\') {
      check(i + 1 < inner.size(), "no dangling backslash in the quoted segment");
      ++i;
      continue;
    }
    check(inner[i] != '"', "no unescaped quotation mark in the quoted segment");
  }
}

}  // namespace route_detail

/// Routes `target` and checks the result against the reference reading.
inline void check_route(boost::beast::http::verb method, std::string_view target) {
  using namespace route_detail;
  const std::string_view raw_path = path_of(target);
  const std::string routed = repair_utf8(percent_decode(raw_path, true));
  check(tolvek::http::routing_path(raw_path) == routed, "routing_path matches the reference");

  const auto r = app().route(method, target);
  if (routed == "/") {
    if (method == verb::get) return check(std::holds_alternative<route_index>(r), "GET / is the index");
    if (method == verb::post) return check(std::holds_alternative<route_submit>(r), "POST / is the submission");
    return check_refused_empty(r);
  }
  constexpr std::string_view prefix = "/decrypt/";
  if (method != verb::get || !routed.starts_with(prefix)) return check_refused_empty(r);

  const std::string_view rest = std::string_view(routed).substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return check_refused_empty(r);
  }
  const auto id_segment = rest.substr(0, slash);
  const auto password_segment = rest.substr(slash + 1);
  const auto id = decimal_u64(repair_utf8(percent_decode(id_segment, false)));
  if (!id) {
    const auto* refused = std::get_if<route_refused>(&r);
    check(refused != nullptr, "an unparsable id is refused");
    check(refused->refusal.status == 404, "unparsable id is 404");
    check(refused->refusal.content_type == "text/plain; charset=utf-8", "unparsable id is plain text");
    return check_unparsable_body(refused->refusal.body, id_segment);
  }
  const auto* view = std::get_if<route_view>(&r);
  check(view != nullptr, "a post link reaches show_post");
  check(view->givenid == *id, "givenid matches the reference");
  const std::string password = repair_utf8(percent_decode(password_segment, false));
  check(view->password == password, "password matches the reference");
  check(is_utf8(view->password), "password is UTF-8");
  if (view->password.find('/') != std::string::npos) {
    check(icontains(password_segment, "%2f"), "a slash in the password comes from %2F");
  }
}

}  // namespace fuzz
