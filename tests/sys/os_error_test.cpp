#include "sys/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace tolvek::sys {
namespace {

TEST(OsError, Texts) {
  // Several codes may share a kind: EACCES and EPERM are both PermissionDenied, yet keep their own
  // messages. ENOSPC, EMFILE and the unknown 9999 all come out as Uncategorized.
  const struct {
    int code;
    const char* store_text;
    const char* startup_text;
  } cases[] = {
      {ENOSPC, "No space left on device (os error 28)",
       R"(Os { code: 28, kind: Uncategorized, message: "No space left on device" })"},
      {EADDRINUSE, "Address already in use (os error 98)",
       R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {EACCES, "Permission denied (os error 13)",
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {EPERM, "Operation not permitted (os error 1)",
       R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
      {EADDRNOTAVAIL, "Cannot assign requested address (os error 99)",
       R"(Os { code: 99, kind: AddrNotAvailable, message: "Cannot assign requested address" })"},
      {EMFILE, "Too many open files (os error 24)",
       R"(Os { code: 24, kind: Uncategorized, message: "Too many open files" })"},
      {ENOENT, "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {9999, "Unknown error 9999 (os error 9999)",
       R"(Os { code: 9999, kind: Uncategorized, message: "Unknown error 9999" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(os_error_text(c.code), c.store_text);
    EXPECT_EQ(describe_os_error(c.code), c.startup_text);
  }
  // A custom error has no code, only a kind and the given text in quotes.
  EXPECT_EQ(describe_custom_error("Can not bind to address."), R"(Custom { kind: Other, error: "Can not bind to address." })");
}

// The store tool has reported the C++ library's text for an error number from
// its first release; the message it now takes from here must be that same text,
// for known numbers, for 0 and for numbers that have none.
TEST(OsError, MessagesAreTheSystemCategorysOwn) {
  std::vector<int> codes{0, INT_MIN, INT_MAX, -1, -200, 9999};
  for (int code = 1; code < 140; ++code) codes.push_back(code);
  for (const int code : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(os_message(code), std::system_category().message(code));
  }
}

}  // namespace
}  // namespace tolvek::sys
