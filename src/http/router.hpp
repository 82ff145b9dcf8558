// The application each worker installs: the form body limit, the route table
// and the extraction of path parameters. Routing is a plain function of the
// method and the request target, so it is tested without a socket.
//
//   http::application app(pages::make_handlers("./Files"));
//   auto r = app.route(boost::beast::http::verb::get, "/decrypt/12/pw");
//   if (auto* v = std::get_if<http::route_view>(&r)) app.handlers().show_post(v->givenid, v->password, req);
#pragma once

#include "http/answer.hpp"
#include "http/post.hpp"
#include "http/request.hpp"

#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvek::http {

/// Bodies of POST / are refused beyond this many decoded bytes.
inline constexpr std::size_t form_body_limit = 1024000;

/// The three handlers, in the order of the route table.
struct handlers {
  std::function<answer()> get_index;
  std::function<answer(const Post&, const request&)> post_index;
  std::function<answer(std::uint64_t givenid, const std::string& password, const request&)> show_post;
};

struct route_index {};  ///< GET /
struct route_submit {};  ///< POST /: the form is extracted next
struct route_view {      ///< GET /decrypt/{givenid}/{password}
  std::uint64_t givenid = 0;
  std::string password;
};
/// No route takes the request, or a path parameter cannot be extracted: send this.
struct route_refused {
  answer refusal;
};

using route_result = std::variant<route_index, route_submit, route_view, route_refused>;

class application {
 public:
  explicit application(http::handlers h) : handlers_(std::move(h)) {}

  [[nodiscard]] std::size_t form_limit() const noexcept { return form_body_limit; }
  [[nodiscard]] const http::handlers& handlers() const noexcept { return handlers_; }

  /// Picks the route for a method and a request target (path with optional query).
  [[nodiscard]] route_result route(boost::beast::http::verb method, std::string_view target) const;

 private:
  http::handlers handlers_;
};

/// Builds a new, independent application; each worker thread calls it once.
using application_factory = std::function<application()>;

/// The `givenid` path parameter: an optional "+", then ASCII digits, at most 2^64-1.
/// `segment` is the fully decoded segment.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view segment) noexcept;

}  // namespace tolvek::http
