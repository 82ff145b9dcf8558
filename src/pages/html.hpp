// HTML-escaping of request and store texts, and template reading.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek::pages {

/// Appends `text` with & < > " ' replaced by &amp; &lt; &gt; &quot; &#39;.
void append_escaped(std::string& out, std::string_view text);
[[nodiscard]] std::string html_escape(std::string_view text);

/// The whole file as text; the empty text when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::string read_template(const std::filesystem::path& file);

}  // namespace tolvek::pages
