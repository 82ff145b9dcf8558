// The HTTP media-type syntax of Content-Type values: type "/" subtype, then
// parameters `; name=value` whose values are tokens or quoted strings, with
// optional white space (space, tab) around each ";".
//
//   auto mt = http::parse_media_type("Application/X-WWW-Form-Urlencoded; charset=\"UTF-8\"");
//   // mt->type == "application", mt->subtype == "x-www-form-urlencoded"
//   // mt->parameter("charset") == "UTF-8"
//   http::media_type_prefix(" text/plain ; q=1") == "text/plain"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::http {

struct media_type_parameter {
  std::string name;   ///< lower case
  std::string value;  ///< as written, without the quotes and backslashes of a quoted string
};

struct media_type {
  std::string type;     ///< lower case
  std::string subtype;  ///< lower case
  std::vector<media_type_parameter> parameters;  ///< in the order written, repeats kept

  /// The value of the first parameter named `name` (any letter case). When a
  /// name repeats, the first occurrence counts, as with repeated header fields.
  [[nodiscard]] std::optional<std::string_view> parameter(std::string_view name) const noexcept;
};

/// Parses a whole Content-Type value; white space before and after it is allowed.
/// nullopt when it does not follow the syntax (a missing subtype, a parameter
/// without "=", white space around "=", an unclosed quoted string, ...).
/// An empty parameter between two ";" is allowed, as HTTP allows it.
[[nodiscard]] std::optional<media_type> parse_media_type(std::string_view value);

/// The value up to its first ";", with surrounding space and tab removed.
[[nodiscard]] std::string_view media_type_prefix(std::string_view value) noexcept;

}  // namespace tolvek::http
