// HTML-escaping of request and store texts, and template reading.
//
//   std::string page = pages::read_template(dir / "header.html", table.size() + 16);
//   pages::append_escaped(page, host);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek::pages {

/// Appends `text` with & < > " ' replaced by &amp; &lt; &gt; &quot; &#39;.
void append_escaped(std::string& out, std::string_view text);
[[nodiscard]] std::string html_escape(std::string_view text);

/// The whole file as text; the empty text when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::string read_template(const std::filesystem::path& file);

/// The same, with room reserved for `spare` more bytes, so a page can be built
/// on the template without growing the string again.
[[nodiscard]] std::string read_template(const std::filesystem::path& file, std::size_t spare);

}  // namespace tolvek::pages
