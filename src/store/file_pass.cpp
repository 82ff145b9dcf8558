#include "store/detail/file_pass.hpp"

#include "sys/os_error.hpp"

#include <cerrno>
#include <string>

namespace tolvek::store::detail {

store_error pass_error(const pass_fault& fault) {
  if (fault.line == 0) {
    return store_error{fault.fault};
  }
  return store_error{"line " + std::to_string(fault.line) + ": " + fault.fault, fault.line};
}

store_error out_of_memory() { return store_error{sys::os_error_text(ENOMEM)}; }

}  // namespace tolvek::store::detail
