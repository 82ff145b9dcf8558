// Base64 with the standard alphabet (RFC 4648, section 4).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::cipher {

/// The padded form on one line.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// The same form added to the end of `out`. Pieces whose sizes, all but the
/// last, are multiples of 3 add up to the form of the whole.
void base64_append(std::string& out, std::string_view bytes);

/// The length of the form of `bytes` bytes: 4 per started group of 3.
[[nodiscard]] std::size_t base64_size(std::size_t bytes);

/// Writes the form of `bytes` to `dst`, which has room for base64_size of it.
void base64_encode_to(char* dst, std::string_view bytes);

/// Strict decoding: only the standard alphabet, "=" only as one or two final
/// characters in the third or fourth place of a group, padding optional, no
/// length leaving remainder 1 mod 4, zero leftover bits. nullopt otherwise.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tolvek::cipher
