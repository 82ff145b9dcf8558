/*
 * Turns the exception being handled into text and writes it as one standard-error line, letting no
 * exception of its own escape from either step.
 */
#include "main/fault.hpp"

#include "sys/calls.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tolvek::main {

fault fault::current(std::string_view where) noexcept {
  fault f;
  try {
    f.where = where;
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Null means no C++ exception is being handled, or a foreign one that carries no type.
    if (type == nullptr) {
      f.exception = "an unknown exception";
      return f;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    f.exception = status == 0 && demangled != nullptr ? demangled : type->name();
    std::free(demangled);
  } catch (...) {
    // Out of memory for the names: report() says that much.
  }
  return f;
}

void fault::report() const noexcept {
  try {
    // An empty `exception` marks a fault whose names could not be stored; the fixed text below
    // needs no string built.
    if (!exception.empty()) {
      std::string line = "Could not answer a request (";
      line.append(where).append("), got ").append(exception).append("\n");
      sys::write_error_line(line);
      return;
    }
  } catch (...) {
  }
  sys::write_error_line("Could not answer a request, got an exception\n");
}

}  // namespace tolvek::main
