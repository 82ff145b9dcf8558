// Time as the tests measure it: the steady clock, in milliseconds.
//
//   const auto start = harness::steady::now();
//   svc.stop(SIGINT);
//   EXPECT_LT(harness::since(start), 1500ms);
#pragma once

#include <chrono>

namespace tolvek::harness {

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

/// How long it has been since `start`, in whole milliseconds.
[[nodiscard]] inline millis since(steady::time_point start) {
  return std::chrono::duration_cast<millis>(steady::now() - start);
}

/// The time from `from` to `to`, in whole milliseconds.
[[nodiscard]] inline millis between(steady::time_point from, steady::time_point to) {
  return std::chrono::duration_cast<millis>(to - from);
}

}  // namespace tolvek::harness
