/*
 * Checks that CPUs sharing package, die and core ids are counted as one physical core. The fixture
 * writes a topology tree into a temporary directory; its tests fill that tree through add() and
 * hand a CPU list and the directory to count_physical_cores. The last test calls physical_cores()
 * on the running machine instead, so it can check only bounds.
 */
#include "main/cores.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tolvek::main {
namespace {
namespace fs = std::filesystem;

/// A fake /sys/devices/system/cpu with one entry per CPU.
class fake_cpus : public ::testing::Test {
 protected:
  /// die < 0 leaves die_id out, as older kernels do.
  void add(unsigned cpu, int package, int die, int core) {
    const auto topology = dir_ / ("cpu" + std::to_string(cpu)) / "topology";
    fs::create_directories(topology);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before a count reads them.
    std::ofstream(topology / "physical_package_id") << package << "\n";
    std::ofstream(topology / "core_id") << core << "\n";
    if (die >= 0) std::ofstream(topology / "die_id") << die << "\n";
  }

  // Must stay declared before dir_, whose initialiser calls it.
  harness::temp_dir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(fake_cpus, HyperthreadsOfOneCoreCountOnce) {
  // Two packages of two cores with two threads each; core ids repeat per package.
  for (unsigned cpu = 0; cpu < 8; ++cpu) add(cpu, static_cast<int>(cpu / 4), 0, static_cast<int>((cpu / 2) % 2));
  const std::vector<unsigned> all{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(count_physical_cores(all, dir_), 4u);

  // In the mixed mask, CPU 1 is package 0 core 0, CPUs 2 and 3 share package 0 core 1, and CPU 6
  // is package 1 core 1, hence 3.
  const struct {
    const char* what;
    std::vector<unsigned> cpus;
    std::size_t cores;
  } cases[] = {
      {"both threads of one core", {0, 1}, 1},
      {"one thread of each core in a package", {0, 2}, 2},
      {"same core id in two packages", {0, 4}, 2},
      {"a mixed mask", {1, 2, 3, 6}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(count_physical_cores(c.cpus, dir_), c.cores);
  }
}

TEST_F(fake_cpus, DiesSeparateCoresAndMayBeAbsent) {
  add(0, 0, 0, 0);
  add(1, 0, 1, 0);
  add(2, 0, -1, 5);
  add(3, 0, -1, 5);
  EXPECT_EQ(count_physical_cores(std::vector<unsigned>{0, 1}, dir_), 2u);
  EXPECT_EQ(count_physical_cores(std::vector<unsigned>{2, 3}, dir_), 1u);
}

TEST_F(fake_cpus, UnreadableTopologyGivesNoCount) {
  add(0, 0, 0, 0);
  EXPECT_EQ(count_physical_cores(std::vector<unsigned>{0, 1}, dir_), std::nullopt) << "cpu1 has no entry";
  EXPECT_EQ(count_physical_cores(std::vector<unsigned>{}, dir_), std::nullopt);
  // Opening truncates the file, so the valid id from add() is replaced.
  std::ofstream(dir_ / "cpu0" / "topology" / "core_id") << "garbage\n";
  EXPECT_EQ(count_physical_cores(std::vector<unsigned>{0}, dir_), std::nullopt);
}

TEST(PhysicalCores, AtLeastOneAndNoMoreThanTheAllowedCpus) {
  const std::size_t n = physical_cores();
  EXPECT_GE(n, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(n, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace tolvek::main
