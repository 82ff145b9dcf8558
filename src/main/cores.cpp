/*
 * Turns the calling thread's affinity mask into a core count by collecting each CPU's topology ids
 * in a set, with plainer counts to fall back on.
 */
#include "main/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tolvek::main {
namespace {

std::optional<long> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  long value = 0;
  // A file that did not open fails here too, so missing and non-numeric look alike.
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::vector<unsigned> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // An empty list means the mask is unknown, for instance when it outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<unsigned> cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

std::optional<std::size_t> count_physical_cores(std::span<const unsigned> cpus,
                                                const std::filesystem::path& cpu_dir) {
  if (cpus.empty()) return std::nullopt;
  std::set<std::tuple<long, long, long>> cores;
  for (const unsigned cpu : cpus) {
    const auto topology = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    const auto core = read_number(topology / "core_id");
    const auto package = read_number(topology / "physical_package_id");
    // One unreadable CPU voids the whole count, which would otherwise come out too low.
    if (!core || !package) return std::nullopt;
    // Older kernels have no die_id: one die per package.
    const long die = read_number(topology / "die_id").value_or(0);
    // Core ids repeat across packages: (0,0,0), (0,0,0), (1,0,0) make two cores.
    cores.emplace(*package, die, *core);
  }
  return cores.size();
}

std::size_t physical_cores() {
  const auto cpus = allowed_cpus();
  if (const auto n = count_physical_cores(cpus, "/sys/devices/system/cpu")) return *n;
  if (!cpus.empty()) return cpus.size();
  // hardware_concurrency() may return 0 when it cannot tell.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tolvek::main
