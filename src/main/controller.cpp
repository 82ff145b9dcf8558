#include "main/controller.hpp"

#include "main/threads.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <csignal>
#include <ctime>

namespace tolvek::main {
namespace asio = boost::asio;
using boost::system::error_code;

controller::controller(const settings& config, worker_pool& pool, listener& acceptor)
    : config_(config), pool_(pool), acceptor_(acceptor), work_(asio::make_work_guard(context_)) {
  if (!config_.handle_signals) return;
  // Blocked from here on, in this thread and in every thread it starts, the
  // stop signals wait as pending until the signal thread takes them: none ends
  // the process by its default action, and none is lost however it falls.
  sigset_t& set = stop_signals_.emplace();
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void controller::run() {
  restart_timers_.resize(pool_.size());
  live_workers_ = pool_.size();
  for (std::size_t i = 0; i < pool_.size(); ++i) pool_.start(i);
  acceptor_.start();
  if (stop_signals_) signal_thread_ = std::thread([this] { take_signals(); });
  context_.run();
  if (signal_thread_.joinable()) {
    signals_done_.store(true);
    // Wakes the thread from its wait with a signal of its own, which it takes.
    pthread_kill(signal_thread_.native_handle(), SIGTERM);
    signal_thread_.join();
  }
  // The mask stays: a signal that came during the stop is pending, and would
  // end the process by its default action once unblocked.
}

void controller::stop(stop_kind kind) {
  asio::post(context_, [this, kind] { begin_stop(kind); });
}

void controller::worker_ended(std::size_t slot, bool clean) {
  asio::post(context_, [this, slot, clean] { on_worker_ended(slot, clean); });
}

// Signal thread ----------------------------------------------------------------

// Takes each stop signal as it comes, synchronously, and hands it to the main
// loop; the timeout only bounds how long the thread outlives the loop should the
// wake-up go astray.
void controller::take_signals() {
  name_thread("tolvek-signals");
  while (!signals_done_.load()) {
    const struct timespec a_while {1, 0};
    const int number = sigtimedwait(&*stop_signals_, nullptr, &a_while);
    if (number < 0 || signals_done_.load()) continue;  // EAGAIN, EINTR, or the wake-up
    stop(number == SIGTERM ? stop_kind::graceful : stop_kind::forced);
  }
}

// Main thread ------------------------------------------------------------------

void controller::begin_stop(stop_kind kind) {
  if (state_ == state::serving) {
    state_ = kind == stop_kind::graceful ? state::graceful : state::forced;
    // The acceptor tells the workers once it has closed the socket.
    acceptor_.stop(kind);
    if (kind == stop_kind::forced || live_workers_ == 0) begin_pause();
    return;
  }
  // Only graceful to forced is a change here; other repeats are ignored. The listener drops a
  // second stop, so the pool is told directly.
  if (state_ == state::graceful && kind == stop_kind::forced) {
    state_ = state::forced;
    pool_.request_stop(stop_kind::forced);
    begin_pause();
  }
}

void controller::on_worker_ended(std::size_t slot, bool clean) {
  pool_.join(slot);
  if (state_ == state::serving && !clean) {
    // A worker that fails at once (its factory throws, say) is not restarted
    // in a tight loop.
    const auto lived = pool_.age(slot);
    if (lived >= std::chrono::seconds(1)) {
      pool_.start(slot);
      return;
    }
    auto& timer = restart_timers_[slot].emplace(context_);
    // A worker that lived 300 ms is replaced after another 700 ms. Its slot still counts in
    // live_workers_ meanwhile, so a graceful stop waits for this timer.
    timer.expires_after(std::chrono::seconds(1) - lived);
    timer.async_wait([this, slot](const error_code& ec) {
      if (ec) return;
      if (state_ == state::serving) {
        pool_.start(slot);
      } else {
        on_worker_gone();
      }
    });
    return;
  }
  on_worker_gone();
}

void controller::on_worker_gone() {
  --live_workers_;
  if (state_ == state::graceful && live_workers_ == 0) begin_pause();
}

void controller::begin_pause() {
  if (pausing_) return;
  pausing_ = true;
  pause_timer_.expires_after(config_.stop_pause);
  pause_timer_.async_wait([this](const error_code&) {
    work_.reset();
    context_.stop();
  });
}

}  // namespace tolvek::main
