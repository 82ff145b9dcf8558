// The memory that answers being written may hold, shared by every worker of the
// server. A page is built only once room for it has been taken; requests that
// find no room wait their turn in arrival order, across all workers, and are
// woken on their own worker's loop when an answer that was written gives its
// room back.
//
//   answer_budget budget(64 << 20);
//   if (budget.try_take(n)) build();                  // or wait for it:
//   auto w = budget.wait(n, executor, [](bool granted) { ... });
//   ...
//   budget.give_back(n);
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvek::server {

class answer_budget {
 public:
  /// One request waiting for room. It is owned by its connection; the budget
  /// only refers to it, so a waiter whose connection is gone is skipped.
  struct waiter {
    std::size_t bytes = 0;
    boost::asio::any_io_executor executor;
    /// Runs on `executor` once the room has been taken for it.
    std::function<void()> granted;
    bool queued = false;  ///< guarded by the budget's mutex
  };

  explicit answer_budget(std::size_t limit) : limit_(limit) {}
  answer_budget(const answer_budget&) = delete;
  answer_budget& operator=(const answer_budget&) = delete;

  /// Takes `bytes` when they fit and nobody waits before this request. An
  /// amount larger than the whole budget fits when nothing else is held.
  [[nodiscard]] bool try_take(std::size_t bytes) noexcept;
  /// Takes `bytes` whether they fit or not, for an answer already built that
  /// holds more than the room it was built in; later requests wait meanwhile.
  void force_take(std::size_t bytes) noexcept;
  /// Gives back room taken before, and wakes the waiters that now fit.
  void give_back(std::size_t bytes) noexcept;

  /// Queues `w` after the requests already waiting. When the room is taken for
  /// it, `w->granted` is posted to `w->executor`; if `w` is gone by then, the
  /// room goes straight back.
  void wait(const std::shared_ptr<waiter>& w);
  /// Takes `w` out of the queue: false when its room was granted already.
  bool withdraw(waiter& w) noexcept;

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  [[nodiscard]] bool fits(std::size_t used, std::size_t bytes) const noexcept {
    return used == 0 || used + bytes <= limit_;
  }
  void grant_waiters();

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  /// How many are queued, read without the mutex on the paths of every answer.
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::deque<std::weak_ptr<waiter>> queue_;
};

}  // namespace tolvek::server
