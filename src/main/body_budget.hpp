// The memory that request bodies being read may hold, for the whole process.
// Every worker's connections take from one budget before a body buffer grows
// and give back when the body is done with; a connection that finds the budget
// spent stops reading until others give back (or its wait runs out).
//
//   body_budget budget(128 << 20);
//   body_lease lease(budget);
//   if (!lease.grow_to(form.memory_after(n))) wait_and_retry();
//   ...                                   // the lease's bytes go back when it is reset or destroyed
#pragma once

#include <atomic>
#include <cstddef>

namespace tolvek::main {

class body_budget {
 public:
  explicit body_budget(std::size_t limit) noexcept : limit_(limit) {}
  body_budget(const body_budget&) = delete;
  body_budget& operator=(const body_budget&) = delete;

  /// Takes `n` bytes if they fit; false (taking nothing) when they do not.
  [[nodiscard]] bool try_take(std::size_t n) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

/// What one body holds of the budget.
class body_lease {
 public:
  explicit body_lease(body_budget& budget) noexcept : budget_(&budget) {}
  body_lease(const body_lease&) = delete;
  body_lease& operator=(const body_lease&) = delete;
  ~body_lease() { reset(); }

  /// Holds at least `n` bytes: true when it did already or the rest could be taken.
  [[nodiscard]] bool grow_to(std::size_t n) noexcept {
    if (n <= held_) return true;
    if (!budget_->try_take(n - held_)) return false;
    held_ = n;
    return true;
  }
  void reset() noexcept {
    budget_->give_back(held_);
    held_ = 0;
  }
  [[nodiscard]] std::size_t held() const noexcept { return held_; }

 private:
  body_budget* budget_;
  std::size_t held_ = 0;
};

}  // namespace tolvek::main
