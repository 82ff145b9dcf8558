// Read-only access to a request's header fields for the handlers and the form
// extraction.
//
//   auto host = req.header_text("host");
//   if (!host) return bad_request();
#pragma once

#include <boost/beast/http/fields.hpp>

#include <expected>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::http {

enum class header_error {
  missing,   ///< no field of that name
  not_text,  ///< the value holds a byte other than tab or 0x20..0x7E
};

/// True when every byte is a tab or lies in 0x20..0x7E.
[[nodiscard]] bool is_header_text(std::string_view value) noexcept;

/// The header fields of one request, in the order they came, each name and
/// value as long as the head allows (Beast's field store stops at 65533 bytes).
/// clear() keeps the storage, so a connection reuses it from one request to
/// the next.
class header_fields {
 public:
  void add(std::string_view name, std::string_view value);
  void clear() noexcept {
    bytes_.clear();
    entries_.clear();
  }
  /// The value of the first field named `name` (any letter case), if present.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
    return {bytes_.data() + entries_[i].at, entries_[i].name_size};
  }
  [[nodiscard]] std::string_view value(std::size_t i) const noexcept {
    return {bytes_.data() + entries_[i].at + entries_[i].name_size, entries_[i].value_size};
  }
  /// Bytes of storage held, for a caller that frees what a large head left.
  [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.capacity(); }

 private:
  struct entry {
    std::size_t at;  ///< the name, then the value, in bytes_
    std::size_t name_size;
    std::size_t value_size;
  };
  std::string bytes_;
  std::vector<entry> entries_;
};

class request {
 public:
  explicit request(const header_fields& fields) noexcept : fields_(&fields) {}
  /// Over Beast's field store, as tests build requests.
  explicit request(const boost::beast::http::fields& fields) noexcept : beast_fields_(&fields) {}

  /// The raw value of the first field named `name` (any letter case), if present.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

  /// The first field named `name` read as text: fails when absent or when a byte
  /// of its value is neither a tab nor visible ASCII or space.
  [[nodiscard]] std::expected<std::string_view, header_error> header_text(std::string_view name) const;

 private:
  const header_fields* fields_ = nullptr;
  const boost::beast::http::fields* beast_fields_ = nullptr;
};

}  // namespace tolvek::http
