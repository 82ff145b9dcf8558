// Percent-decoding, then UTF-8 repair (text::make_valid_utf8), for request paths
// and form fields.
//
//   routing_path("/decrypt/%31%2F")  == "/decrypt/1%2F"   // %2F kept for routing
//   path_segment("a%2Fb")            == "a/b"
//   form_component("a+b%21")         == "a b!"
#pragma once

#include <string>
#include <string_view>

namespace tolvek::http {

/// Replaces every "%" followed by two hex digits by its byte. With keep_reserved,
/// the escapes of "%", "/" and "+" stay as written. Malformed escapes stay.
[[nodiscard]] std::string percent_decode(std::string_view in, bool keep_reserved);

/// The path as routes see it: partial decoding, then UTF-8 repair.
[[nodiscard]] std::string routing_path(std::string_view path);

/// A path parameter: full decoding ("+" stays "+"), then UTF-8 repair.
[[nodiscard]] std::string path_segment(std::string_view segment);

/// A name or value of an urlencoded form: "+" becomes a space, then full
/// decoding, then UTF-8 repair.
[[nodiscard]] std::string form_component(std::string_view component);

/// form_component of the `size` bytes at `at` in `text`, decoded where they
/// are: `text` becomes the result, and no second buffer is taken.
void form_component_in_place(std::string& text, std::size_t at, std::size_t size);

}  // namespace tolvek::http
