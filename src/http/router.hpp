// The application each worker installs: the form body limit, the route table
// and the extraction of path parameters. Routing is a plain function of the
// method and the request target, so it is tested without a socket.
//
//   http::application app(pages::make_handlers("./Files"));
//   auto r = app.route(boost::beast::http::verb::get, "/decrypt/12/pw");
//   if (http::kind_of(r) == http::route_kind::page) send(app.call(r, req, nullptr));
//
// A new route is a new alternative of route_result, its handler in `handlers`,
// its match in route() and its cases in kind_of(), handler_name() and call().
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

/// How a routed request is answered.
enum class route_kind : std::uint8_t {
  refused,  ///< at once, with the router's refusal
  page,     ///< by a handler that reads no body
  form,     ///< by a handler that takes the form of the body
};

[[nodiscard]] route_kind kind_of(const route_result& r) noexcept;
/// The name of the route's handler, for the line a failed request leaves.
[[nodiscard]] std::string_view handler_name(const route_result& r) noexcept;

class application {
 public:
  explicit application(http::handlers h) : handlers_(std::move(h)) {}

  [[nodiscard]] std::size_t form_limit() const noexcept { return form_body_limit; }
  [[nodiscard]] const http::handlers& handlers() const noexcept { return handlers_; }

  /// Picks the route for a method and a request target (path with optional query).
  [[nodiscard]] route_result route(boost::beast::http::verb method, std::string_view target) const;

  /// The answer to a routed request: its handler's, or the router's refusal
  /// (moved out of `r`). `form` is the extracted form, for a form route only.
  [[nodiscard]] answer call(route_result& r, const request& req, const Post* form) const;

 private:
  http::handlers handlers_;
};

/// Builds a new, independent application; each worker thread calls it once.
using application_factory = std::function<application()>;

/// The `givenid` path parameter: an optional "+", then ASCII digits, at most 2^64-1.
/// `segment` is the fully decoded segment.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view segment) noexcept;

}  // namespace tolvek::http
