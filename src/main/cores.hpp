// How many worker threads to start: the distinct physical cores among the CPUs
// this process may run on. Two hyperthreads of one core count once.
//
//   std::size_t n = main::physical_cores();     // at least 1
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

namespace tolvek::main {

/// The distinct (package, die, core) triples of `cpus`, read from
/// `<cpu_dir>/cpuN/topology/`. Empty when `cpus` is empty or a CPU's
/// topology cannot be read.
[[nodiscard]] std::optional<std::size_t> count_physical_cores(std::span<const unsigned> cpus,
                                                              const std::filesystem::path& cpu_dir);

/// Physical cores of this process's affinity mask; where the topology cannot be
/// read, the CPUs of the mask; where even that fails, the hardware's CPU count.
[[nodiscard]] std::size_t physical_cores();

}  // namespace tolvek::main
