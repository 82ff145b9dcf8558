// Base64 with the standard alphabet (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::cipher {

/// The padded form on one line.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// Strict decoding: only the standard alphabet, "=" only as one or two final
/// characters in the third or fourth place of a group, padding optional, no
/// length leaving remainder 1 mod 4, zero leftover bits. nullopt otherwise.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tolvek::cipher
