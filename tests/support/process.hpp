// What a process holds, read from /proc.
//
//   const long before = harness::status_kib(svc.pid(), "VmRSS:");
//   const long peak = harness::status_kib(svc.pid(), "VmHWM:");
#pragma once

#include <sys/types.h>

#include <string_view>

namespace tolvek::harness {

/// A size field of /proc/`pid`/status ("VmRSS:", "VmHWM:", with its colon) in
/// KiB; -1 when the process or the field is not there.
[[nodiscard]] long status_kib(pid_t pid, std::string_view field);

}  // namespace tolvek::harness
