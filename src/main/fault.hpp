// A request that failed inside the server: where (a handler's name, "reading
// the request", "a timeout") and the type of the exception, never what the
// request carried (a post link holds its password, an exception text may
// quote anything). Caught where it happens and handed on as a value; whoever
// ends the request writes its one standard-error line.
//
//   try { ... } catch (...) { return std::unexpected(fault::current("show_post")); }
//   f.report();          // "Could not answer a request (show_post), got std::bad_alloc"
#pragma once

#include <string>
#include <string_view>

namespace tolvek::main {

struct fault {
  std::string where;
  std::string exception;  ///< the exception's type, demangled: "std::bad_alloc"

  /// The exception being handled, caught in `where`. Call inside a catch block.
  [[nodiscard]] static fault current(std::string_view where) noexcept;
  /// Writes the fault's line to standard error.
  void report() const noexcept;
};

}  // namespace tolvek::main
