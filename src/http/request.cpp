/*
 * Finds header fields in either of two stores, the packed one filled by add() or Beast's, and
 * returns views into it rather than copies. A view is good only until its store is changed or
 * destroyed.
 */
#include "http/request.hpp"

#include "text/ascii.hpp"

namespace tolvek::http {

bool is_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

void header_fields::add(std::string_view name, std::string_view value) {
  // Recorded before the append, while the size is still the offset of the new name: "host" and "a"
  // in an empty store give {0, 4, 1} over "hosta".
  entries_.push_back({bytes_.size(), name.size(), value.size()});
  bytes_.append(name).append(value);
}

std::optional<std::string_view> header_fields::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (text::iequals(this->name(i), name)) return value(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> request::header(std::string_view name) const {
  // Each constructor sets one pointer, so null here means Beast's store is in use.
  if (fields_ != nullptr) return fields_->find(name);
  // Beast keeps equal names in insertion order, so find() gives the first one.
  const auto it = beast_fields_->find(name);
  if (it == beast_fields_->end()) return std::nullopt;
  return it->value();
}

std::expected<std::string_view, header_error> request::header_text(std::string_view name) const {
  const auto value = header(name);
  if (!value) return std::unexpected(header_error::missing);
  if (!is_header_text(*value)) return std::unexpected(header_error::not_text);
  return *value;
}

}  // namespace tolvek::http
