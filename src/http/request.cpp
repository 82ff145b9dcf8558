#include "http/request.hpp"

namespace tolvek::http {

bool is_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> request::header(std::string_view name) const {
  // fields keeps equal names in insertion order, so find() gives the first one.
  const auto it = fields_->find(name);
  if (it == fields_->end()) return std::nullopt;
  return it->value();
}

std::expected<std::string_view, header_error> request::header_text(std::string_view name) const {
  const auto value = header(name);
  if (!value) return std::unexpected(header_error::missing);
  if (!is_header_text(*value)) return std::unexpected(header_error::not_text);
  return *value;
}

}  // namespace tolvek::http
