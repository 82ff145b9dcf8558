/*
 * Turns errno values and plain messages into text for reports. os_message fetches the system's
 * wording, which os_error_text and describe_os_error wrap in two different forms; the second also
 * adds the word from error_kind_word. describe_custom_error gives a message without an errno value
 * a similar form.
 */
#include "sys/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvek::sys {

// The returned pointer may be to `buffer` or to a fixed string; either way the std::string copies
// the text before `buffer` goes.
std::string os_message(int errno_value) {
  char buffer[256];
  // The GNU strerror_r, which returns the message rather than storing it.
  return strerror_r(errno_value, buffer, sizeof buffer);
}

std::string os_error_text(int errno_value) {
  return os_message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

// Several values may share one word, and unlisted ones get "Uncategorized". EWOULDBLOCK needs no
// case: on Linux it equals EAGAIN, and a second label would not compile.
std::string_view error_kind_word(int errno_value) noexcept {
  switch (errno_value) {
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
    case ENOSYS: return "Unsupported";
    case EAGAIN: return "WouldBlock";
    case EINPROGRESS: return "InProgress";
    case EINTR: return "Interrupted";
    case EINVAL:
    case EBADF:
    case ENOTSOCK: return "InvalidInput";
    case ENOMEM:
    case ENOBUFS: return "OutOfMemory";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    default: return "Uncategorized";
  }
}

// For ENOENT, 2 on Linux, the text starts with: Os { code: 2, kind: NotFound, message:
std::string describe_os_error(int errno_value) {
  std::string out = "Os { code: ";
  out += std::to_string(errno_value);
  out += ", kind: ";
  out += error_kind_word(errno_value);
  out += ", message: \"";
  out += os_message(errno_value);
  out += "\" }";
  return out;
}

std::string describe_custom_error(std::string_view message) {
  std::string out = "Custom { kind: Other, error: \"";
  out += message;
  out += "\" }";
  return out;
}

}  // namespace tolvek::sys
