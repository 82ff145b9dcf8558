#include "main/os_error.hpp"

#include "main/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvek::server {
namespace {

TEST(OsError, StartupLineDescriptions) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {EADDRINUSE, R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {EACCES, R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {EPERM, R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
      {EADDRNOTAVAIL, R"(Os { code: 99, kind: AddrNotAvailable, message: "Cannot assign requested address" })"},
      {EMFILE, R"(Os { code: 24, kind: Uncategorized, message: "Too many open files" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(describe_os_error(c.code), c.text);
  }
}

TEST(OsError, StartupErrorWithoutAddressIsCustom) {
  EXPECT_EQ(startup_error{}.describe(), R"(Custom { kind: Other, error: "Can not bind to address." })");
  EXPECT_EQ(startup_error{std::error_code(EADDRINUSE, std::system_category())}.describe(),
            describe_os_error(EADDRINUSE));
}

TEST(OsError, BindFailuresComeBackAsValues) {
  settings s = settings::for_tests();
  auto first = server::bind(s, [] { return http::application(http::handlers{}); });
  ASSERT_TRUE(first);
  s.port = (*first)->port();
  s.address = "0.0.0.0";
  auto second = server::bind(s, [] { return http::application(http::handlers{}); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code.value(), EADDRINUSE);

  s.address = "not an address";
  auto third = server::bind(s, [] { return http::application(http::handlers{}); });
  ASSERT_FALSE(third);
  EXPECT_FALSE(third.error().code);
}

}  // namespace
}  // namespace tolvek::server
