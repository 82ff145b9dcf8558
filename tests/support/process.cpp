/*
 * Scans the status text line by line and takes the number from the first line that begins with the
 * field.
 */
#include "support/process.hpp"

#include <fstream>
#include <string>

namespace tolvek::harness {

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace tolvek::harness
