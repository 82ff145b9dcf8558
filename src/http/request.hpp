// Read-only access to a request's header fields for the handlers and the form
// extraction.
//
//   auto host = req.header_text("host");
//   if (!host) return bad_request();
#pragma once

#include <boost/beast/http/fields.hpp>

#include <expected>
#include <optional>
#include <string_view>

namespace tolvek::http {

enum class header_error {
  missing,   ///< no field of that name
  not_text,  ///< the value holds a byte other than tab or 0x20..0x7E
};

/// True when every byte is a tab or lies in 0x20..0x7E.
[[nodiscard]] bool is_header_text(std::string_view value) noexcept;

class request {
 public:
  explicit request(const boost::beast::http::fields& fields) noexcept : fields_(&fields) {}

  /// The raw value of the first field named `name` (any letter case), if present.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  /// The first field named `name` read as text: fails when absent or when a byte
  /// of its value is neither a tab nor visible ASCII or space.
  [[nodiscard]] std::expected<std::string_view, header_error> header_text(std::string_view name) const;

  [[nodiscard]] const boost::beast::http::fields& fields() const noexcept { return *fields_; }

 private:
  const boost::beast::http::fields* fields_;
};

}  // namespace tolvek::http
