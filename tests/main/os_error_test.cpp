/*
 * Checks the text that describes a failed server start, and that bind() hands its failures back as
 * values, with a system error code when a call failed and without one when the address can't be
 * read.
 */
#include "main/server.hpp"

#include "sys/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvek::main {
namespace {

TEST(OsError, StartupErrorWithoutAddressIsCustom) {
  EXPECT_EQ(startup_error{}.describe(), R"(Custom { kind: Other, error: "Can not bind to address." })");
  EXPECT_EQ(startup_error{std::error_code(EADDRINUSE, std::system_category())}.describe(),
            sys::describe_os_error(EADDRINUSE));
}

TEST(OsError, BindFailuresComeBackAsValues) {
  settings s = settings::for_tests();
  auto first = server::bind(s, [] { return http::application(http::handlers{}); });
  ASSERT_TRUE(first);
  // The first server is still alive and holds this port, so the wildcard address collides with it.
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
}  // namespace tolvek::main
