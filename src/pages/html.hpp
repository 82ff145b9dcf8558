// Template reading: the operator's page templates, read whole on every request.
// (The pages' HTML-escaping is text::append_html_escaped.)
//
//   std::string page = pages::read_template(dir / "header.html", table.size() + 16);
//   text::append_html_escaped(page, host);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tolvek::pages {

/// The whole file as text; the empty text when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::string read_template(const std::filesystem::path& file);

/// The same, with room reserved for `spare` more bytes, so a page can be built
/// on the template without growing the string again.
[[nodiscard]] std::string read_template(const std::filesystem::path& file, std::size_t spare);

}  // namespace tolvek::pages
