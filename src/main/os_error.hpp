// The start-up error line's description of a system error: the error number,
// a fixed kind word and the C library's message.
//
//   describe_os_error(EADDRINUSE)
//     == R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"
#pragma once

#include <string>
#include <string_view>

namespace tolvek::server {

/// The kind word for an error number: AddrInUse for EADDRINUSE, PermissionDenied
/// for EACCES and EPERM, ...; Uncategorized for numbers without a word of their own.
[[nodiscard]] std::string_view error_kind_word(int errno_value) noexcept;

/// `Os { code: N, kind: K, message: "M" }` with M the strerror text of N.
[[nodiscard]] std::string describe_os_error(int errno_value);

/// `Custom { kind: Other, error: "M" }`, for failures that carry no error number.
[[nodiscard]] std::string describe_custom_error(std::string_view message);

}  // namespace tolvek::server
