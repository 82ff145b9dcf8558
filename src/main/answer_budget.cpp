#include "main/answer_budget.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvek::main {
namespace {

/// While the stalled answers are all asked and more room is wanted, how long
/// before the list is looked through again at the latest.
constexpr std::chrono::milliseconds look_interval{250};

}  // namespace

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
    std::lock_guard lock(mutex_);
    w->queued = true;
    queue_.push_back({w, w->bytes});
    queued_bytes_ += w->bytes;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The room may have come back between the caller's try_take and the queueing.
  grant_waiters();
  make_room();
}

bool answer_budget::withdraw(waiter& w) noexcept {
  std::lock_guard lock(mutex_);
  if (!w.queued) return false;
  w.queued = false;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->w.lock().get() == &w) {
      queued_bytes_ -= it->bytes;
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
      std::shared_ptr<waiter> w = queue_.front().w.lock();
      if (!w || !w->queued) {
        // A waiter gone without withdrawing counts no more.
        if (w == nullptr) {
          waiting_.fetch_sub(1, std::memory_order_acq_rel);
          queued_bytes_ -= queue_.front().bytes;
        }
        queue_.pop_front();
        continue;
      }
      std::size_t used = used_.load(std::memory_order_relaxed);
      bool taken = false;
      while (fits(used, w->bytes) && !taken) {
        taken = used_.compare_exchange_weak(used, used + w->bytes, std::memory_order_acq_rel);
      }
      if (!taken) break;
      w->queued = false;
      queued_bytes_ -= queue_.front().bytes;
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

void answer_budget::enlist(const std::shared_ptr<holder>& h) {
  h->progress();
  std::lock_guard lock(mutex_);
  if (h->listed) return;
  h->self = h;
  h->listed = true;
  h->asked = false;
  h->prev = nullptr;
  h->next = first_;
  if (first_ != nullptr) first_->prev = h.get();
  first_ = h.get();
}

void answer_budget::delist(holder& h) noexcept {
  std::lock_guard lock(mutex_);
  if (!h.listed) return;
  if (h.prev != nullptr) {
    h.prev->next = h.next;
  } else {
    first_ = h.next;
  }
  if (h.next != nullptr) h.next->prev = h.prev;
  h.prev = h.next = nullptr;
  h.listed = false;
  forget_asked(h);
}

void answer_budget::decline(holder& h) noexcept {
  std::lock_guard lock(mutex_);
  forget_asked(h);
  // The next look, at a waiter's next turn, may ask it again or others passed
  // over while it was counted on.
  next_look_.store(0, std::memory_order_relaxed);
}

void answer_budget::forget_asked(holder& h) noexcept {
  if (!h.asked) return;
  h.asked = false;
  asked_bytes_ -= h.bytes;
}

void answer_budget::make_room() {
  if (waiting_.load(std::memory_order_acquire) == 0) return;
  const clock::time_point now = clock::now();
  if (now.time_since_epoch().count() < next_look_.load(std::memory_order_relaxed)) return;
  // Only weak references leave the lock: a holder's connection may close on
  // its own loop at any time, and what it asks must not outlive it.
  std::vector<std::pair<boost::asio::any_io_executor, std::weak_ptr<holder>>> asked;
  {
    std::lock_guard lock(mutex_);
    const std::size_t used = used_.load(std::memory_order_relaxed);
    // The room the waiters want, beyond the limit, against that of the
    // holders already asked to give way. Answers that hold more than they were
    // built in may have taken the budget past its limit.
    const std::size_t wanted = used + queued_bytes_;
    if (wanted <= limit_ + asked_bytes_) return;
    std::size_t missing = wanted - limit_ - asked_bytes_;

    std::vector<holder*> stalled;
    clock::duration soonest = stall_limit_;  // until another may have stalled long enough
    for (holder* h = first_; h != nullptr; h = h->next) {
      if (h->asked) continue;
      const clock::duration idle = h->stalled_for(now);
      if (idle >= stall_limit_) {
        stalled.push_back(h);
      } else {
        soonest = std::min(soonest, clock::duration(stall_limit_) - idle);
      }
    }
    // Longest without progress first.
    std::sort(stalled.begin(), stalled.end(), [](const holder* a, const holder* b) {
      return a->last_progress.load(std::memory_order_relaxed) < b->last_progress.load(std::memory_order_relaxed);
    });
    for (holder* h : stalled) {
      if (missing == 0) break;
      h->asked = true;
      asked_bytes_ += h->bytes;
      missing -= std::min(missing, h->bytes);
      asked.emplace_back(h->executor, h->self);
    }
    if (missing > 0) {
      // Every stalled answer is asked: none other can be before `soonest`.
      const clock::duration wait = std::min(soonest, clock::duration(look_interval));
      next_look_.store((now + wait).time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  for (auto& [executor, weak] : asked) {
    boost::asio::post(executor, [weak = std::move(weak)] {
      // A holder gone meanwhile was taken off the list, its room given back.
      if (auto alive = weak.lock()) alive->give_way();
    });
  }
}

}  // namespace tolvek::main
