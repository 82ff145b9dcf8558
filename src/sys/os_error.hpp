// The texts that describe a system error: the C library's message, the store's
// "message (os error N)" and the start-up error line's debug form.
//
//   sys::os_error_text(ENOSPC)       == "No space left on device (os error 28)"
//   sys::describe_os_error(EADDRINUSE)
//     == R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"
#pragma once

#include <string>
#include <string_view>

namespace tolvek::sys {

/// The C library's message for an error number ("Unknown error N" for one it
/// does not know); safe to call from any thread.
[[nodiscard]] std::string os_message(int errno_value);

/// "M (os error N)" with M the message of N.
[[nodiscard]] std::string os_error_text(int errno_value);

/// The kind word for an error number: AddrInUse for EADDRINUSE, PermissionDenied
/// for EACCES and EPERM, ...; Uncategorized for numbers without a word of their own.
[[nodiscard]] std::string_view error_kind_word(int errno_value) noexcept;

/// `Os { code: N, kind: K, message: "M" }` with M the message of N.
[[nodiscard]] std::string describe_os_error(int errno_value);

/// `Custom { kind: Other, error: "M" }`, for failures that carry no error number.
[[nodiscard]] std::string describe_custom_error(std::string_view message);

}  // namespace tolvek::sys
