/*
 * Reads a template and turns every failure into an empty string that still has `spare` bytes
 * reserved, so callers append without checking for errors.
 */
#include "pages/html.hpp"

#include "sys/file.hpp"
#include "text/utf8.hpp"

namespace tolvek::pages {

std::string read_template(const std::filesystem::path& file) { return read_template(file, 0); }

std::string read_template(const std::filesystem::path& file, std::size_t spare) {
  auto text = sys::read_file(file, {.spare = spare});
  if (!text || !text::is_valid_utf8(*text)) {
    std::string empty;
    empty.reserve(spare);
    return empty;
  }
  return std::move(*text);
}

}  // namespace tolvek::pages
