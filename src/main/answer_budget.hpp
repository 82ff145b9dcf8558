// The memory that answers being written may hold, shared by every worker of the
// server. A page is built only once room for it has been taken; requests that
// find no room wait their turn in arrival order, across all workers, and are
// woken on their own worker's loop when an answer that was written gives its
// room back.
//
// The answers that hold room are listed with the time of their last progress.
// While requests wait and the room is spent, the answers that have gone longest
// without progress, and at least the stall limit, are asked to give way: their
// connections close and their room goes to the waiters. A reader that stops
// thus keeps its room for the whole write limit only while nobody needs it.
//
//   answer_budget budget(64 << 20, 5s);
//   if (budget.try_take(n)) build();                  // or wait for it:
//   budget.wait(waiter);                              // waiter->granted() runs on its loop
//   ...
//   budget.enlist(holder);                            // an answer on its way
//   holder->progress();                               // after every write that took bytes
//   budget.delist(*holder);
//   budget.give_back(n);
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvek::main {

class answer_budget {
 public:
  using clock = std::chrono::steady_clock;

  /// One request waiting for room. It is owned by its connection; the budget
  /// only refers to it, so a waiter whose connection is gone is skipped.
  struct waiter {
    std::size_t bytes = 0;
    boost::asio::any_io_executor executor;
    /// Runs on `executor` once the room has been taken for it.
    std::function<void()> granted;
    bool queued = false;  ///< guarded by the budget's mutex
  };

  /// One answer being written that holds room. It is owned by its connection,
  /// which lists it while the answer is on its way and takes it off the list
  /// before it goes.
  struct holder {
    std::size_t bytes = 0;  ///< the room it holds; fixed while it is listed
    boost::asio::any_io_executor executor;
    /// Runs on `executor` when it is asked to give way; it may decline (its
    /// reader took bytes meanwhile) with answer_budget::decline.
    std::function<void()> give_way;

    /// Notes that its reader took bytes just now.
    void progress() noexcept { last_progress.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    /// How long ago its reader last took bytes.
    [[nodiscard]] clock::duration stalled_for(clock::time_point now) const noexcept {
      return now.time_since_epoch() - clock::duration(last_progress.load(std::memory_order_relaxed));
    }

    std::atomic<clock::rep> last_progress{clock::now().time_since_epoch().count()};
    // Guarded by the budget's mutex.
    std::weak_ptr<holder> self;
    holder* prev = nullptr;
    holder* next = nullptr;
    bool listed = false;
    bool asked = false;  ///< asked to give way and not yet gone or declined
  };

  /// `stall_limit`: how long an answer must have gone without progress before
  /// it gives way to waiting requests.
  explicit answer_budget(std::size_t limit, std::chrono::milliseconds stall_limit = std::chrono::seconds(5))
      : limit_(limit), stall_limit_(stall_limit) {}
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

  /// Lists an answer that holds `h->bytes` of room, its progress counted from now.
  void enlist(const std::shared_ptr<holder>& h);
  /// Takes `h` off the list, before its room goes back.
  void delist(holder& h) noexcept;
  /// For a holder asked to give way that stays (its reader took bytes meanwhile,
  /// or it cannot tell yet): it may be asked again at the next look.
  void decline(holder& h) noexcept;
  /// While requests wait for more room than is free (or on its way back), asks
  /// the answers stalled longest, and at least the stall limit, to give way.
  /// Cheap when there is nothing to do; the waiters call it now and then.
  void make_room();

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::chrono::milliseconds stall_limit() const noexcept { return stall_limit_; }
  [[nodiscard]] std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }
  /// How many answers have given way to waiting requests since the start.
  [[nodiscard]] std::size_t given_way() const noexcept { return given_way_.load(std::memory_order_relaxed); }

 private:
  struct queued_waiter {
    std::weak_ptr<waiter> w;
    std::size_t bytes;
  };

  [[nodiscard]] bool fits(std::size_t used, std::size_t bytes) const noexcept {
    return used == 0 || used + bytes <= limit_;
  }
  void grant_waiters();
  void forget_asked(holder& h) noexcept;

  const std::size_t limit_;
  const std::chrono::milliseconds stall_limit_;
  std::atomic<std::size_t> used_{0};
  /// How many are queued, read without the mutex on the paths of every answer.
  std::atomic<std::size_t> waiting_{0};
  /// No stalled answer can be found before then (steady clock ticks).
  std::atomic<clock::rep> next_look_{0};
  std::atomic<std::size_t> given_way_{0};
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<queued_waiter> queue_;
  std::size_t queued_bytes_ = 0;  ///< the room the queue waits for
  std::size_t asked_bytes_ = 0;   ///< the room of holders asked to give way
  holder* first_ = nullptr;       ///< the listed holders
};

}  // namespace tolvek::main
