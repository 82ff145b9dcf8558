/*
 * Gives each worker a thread of its own and hands workers with room to the acceptor. start() puts
 * a worker in its slot, then spawns the thread where run_worker() serves, sets `ended` and calls
 * on_ended. join() must come before a slot's next start(), since assigning to a joinable
 * std::thread terminates the process. pick() and request_stop() take shared copies through
 * current(), which keep a worker alive while start() replaces it.
 */
#include "main/worker_pool.hpp"

#include "main/threads.hpp"

#include <utility>

namespace tolvek::main {

worker_pool::worker_pool(const settings& config, answer_budget& budget, const http::application_factory& factory,
                         std::size_t count, hooks h)
    : config_(config), budget_(budget), bodies_(config.body_memory), factory_(factory), hooks_(std::move(h)) {
  for (std::size_t n = 0; n < count; ++n) slots_.push_back(std::make_unique<slot>());
}

worker_pool::~worker_pool() { stop_and_join(); }

void worker_pool::start(std::size_t index) {
  slot& s = *slots_[index];
  auto w = std::make_shared<worker>(config_, budget_, bodies_, hooks_.on_room);
  std::shared_ptr<worker> old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.current, w);
  }
  // Released outside the lock: if this is the last reference, the old worker's destructor runs
  // without holding up pick().
  old.reset();
  // Cleared before the spawn, or it could overwrite the true set by a worker that ends at once.
  s.ended = false;
  s.started = std::chrono::steady_clock::now();
  s.thread = spawn_thread([this, index, w] { run_worker(index, w); });
  // A paused acceptor learns of the room the new worker brings.
  hooks_.on_room();
}

void worker_pool::run_worker(std::size_t index, const std::shared_ptr<worker>& w) {
  name_thread("tolvek-worker");
  bool clean = false;
  try {
    w->run(factory_);
    clean = w->stop_requested();
  } catch (...) {
    // A handler or the factory threw: the controller replaces this worker.
    w->abandon();
  }
  // Set before the hook, so a controller woken by on_ended already finds it true.
  slots_[index]->ended = true;
  hooks_.on_ended(index, clean);
}

void worker_pool::join(std::size_t index) {
  if (slots_[index]->thread.joinable()) slots_[index]->thread.join();
}

std::chrono::steady_clock::duration worker_pool::age(std::size_t index) const {
  return std::chrono::steady_clock::now() - slots_[index]->started;
}

void worker_pool::stop_and_join() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Passes over slots never started or already joined, so the destructor can follow an explicit
    // call.
    if (!slots_[i]->thread.joinable()) continue;
    if (auto w = current(i)) w->request_stop(stop_kind::forced);
    slots_[i]->thread.join();
  }
}

void worker_pool::join_ended() {
  for (auto& s : slots_) {
    if (s->ended && s->thread.joinable()) s->thread.join();
  }
}

std::shared_ptr<worker> worker_pool::pick() {
  const std::size_t n = slots_.size();
  for (std::size_t k = 0; k < n; ++k) {
    // After slot 2 of three is picked, next_ is 3 and the search goes 0, 1, 2.
    const std::size_t i = (next_ + k) % n;
    auto w = current(i);
    if (w && w->has_room()) {
      next_ = i + 1;
      return w;
    }
  }
  return nullptr;
}

void worker_pool::request_stop(stop_kind kind) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (auto w = current(i)) w->request_stop(kind);
  }
}

bool worker_pool::ended() const noexcept {
  for (const auto& s : slots_) {
    if (!s->ended) return false;
  }
  return true;
}

std::shared_ptr<worker> worker_pool::current(std::size_t index) {
  slot& s = *slots_[index];
  std::lock_guard lock(s.mutex);
  return s.current;
}

}  // namespace tolvek::main
