/*
 * Supplies test overrides of the defaults and words start-up failures.
 */
#include "main/settings.hpp"

#include "sys/os_error.hpp"

namespace tolvek::main {

// Listens on loopback only, so other hosts cannot connect.
settings settings::for_tests() {
  settings s;
  s.address = "127.0.0.1";
  s.port = 0;
  s.workers = 2;
  s.handle_signals = false;
  return s;
}

// A code of value 0 tests false and gets the custom text.
std::string startup_error::describe() const {
  if (!code) return sys::describe_custom_error("Can not bind to address.");
  return sys::describe_os_error(code.value());
}

}  // namespace tolvek::main
