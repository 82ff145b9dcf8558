// UTF-8 checks and repair. Validation is simdjson's, the one validator every
// library uses; repair replaces what is not UTF-8 as the Unicode standard and
// the WHATWG do.
//
//   text::is_valid_utf8("h\xC3\xA9") == true
//   std::string s = "a\xFF" "b";
//   text::make_valid_utf8(s);          // s == "a\xEF\xBF\xBD" "b" (U+FFFD)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek::text {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// code points past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(const char* data, std::size_t size) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept { return is_valid_utf8(s.data(), s.size()); }

/// Replaces every maximal ill-formed subpart by U+FFFD, the practice that
/// Unicode (chapter 3, "U+FFFD substitution of maximal subparts") and WHATWG use.
void make_valid_utf8(std::string& text);

}  // namespace tolvek::text
