/*
 * Keeps one atomic count of bytes in use, plus a mutex-guarded queue of weak references to
 * waiters. A direct take succeeds only while the waiting count is zero. Queueing a waiter, or
 * returning bytes while some wait, runs the grant loop, which charges the count before posting
 * each callback to its waiter's executor. That posted handler uses the budget, so the budget must
 * outlive it.
 */
#include "main/answer_budget.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace tolvek::server {

bool answer_budget::try_take(std::size_t bytes) noexcept {
  // Those who wait go first.
  if (waiting_.load(std::memory_order_acquire) != 0) return false;
  std::size_t used = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads `used`, so the fit is checked again against the fresh count.
  do {
    if (!fits(used, bytes)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
  return true;
}

void answer_budget::force_take(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_acq_rel); }

void answer_budget::give_back(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_acq_rel);
  if (waiting_.load(std::memory_order_acquire) != 0) grant_waiters();
}

void answer_budget::wait(const std::shared_ptr<waiter>& w) {
  {
    // Released before grant_waiters, which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    w->queued = true;
    queue_.push_back(w);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The room may have come back between the caller's try_take and the queueing.
  grant_waiters();
}

bool answer_budget::withdraw(waiter& w) noexcept {
  std::lock_guard lock(mutex_);
  // The grant loop clears `queued` under this mutex, so a grant and a withdrawal cannot both claim
  // the waiter.
  if (!w.queued) return false;
  w.queued = false;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->lock().get() == &w) {
      queue_.erase(it);
      break;
    }
  }
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void answer_budget::grant_waiters() {
  std::vector<std::shared_ptr<waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
      std::shared_ptr<waiter> w = queue_.front().lock();
      if (!w || !w->queued) {
        queue_.pop_front();
        // A waiter gone without withdrawing counts no more.
        if (w == nullptr) waiting_.fetch_sub(1, std::memory_order_acq_rel);
        continue;
      }
      std::size_t used = used_.load(std::memory_order_relaxed);
      bool taken = false;
      while (fits(used, w->bytes) && !taken) {
        taken = used_.compare_exchange_weak(used, used + w->bytes, std::memory_order_acq_rel);
      }
      // The front waiter blocks those behind it: with a limit of 100 and 70 used, a request for 40
      // stops the loop even if the next wants 10.
      if (!taken) break;
      w->queued = false;
      queue_.pop_front();
      waiting_.fetch_sub(1, std::memory_order_acq_rel);
      granted.push_back(std::move(w));
    }
  }
  for (auto& w : granted) {
    // The waiter is held by a weak reference on the way: a connection closed
    // meanwhile gives the room straight back.
    boost::asio::post(w->executor, [this, weak = std::weak_ptr<waiter>(w), bytes = w->bytes] {
      if (auto alive = weak.lock()) {
        alive->granted();
      } else {
        give_back(bytes);
      }
    });
  }
}

}  // namespace tolvek::server
