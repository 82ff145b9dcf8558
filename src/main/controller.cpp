/*
 * Keeps the stop and restart decisions on the thread inside run(): signals, stop() and
 * worker_ended() each become a handler on one io_context, so the state needs no lock. A stop moves
 * from serving to graceful or forced, and a graceful one may still turn forced. The last worker's
 * end, or a forced stop, starts a pause whose timer ends run().
 */
#include "main/controller.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <csignal>

namespace tolvek::server {
namespace asio = boost::asio;
using boost::system::error_code;

controller::controller(const settings& config, worker_pool& pool, listener& acceptor)
    : config_(config), pool_(pool), acceptor_(acceptor), work_(asio::make_work_guard(context_)) {
  if (config_.handle_signals) signals_.emplace(context_, SIGTERM, SIGINT, SIGQUIT);
}

void controller::run() {
  restart_timers_.resize(pool_.size());
  live_workers_ = pool_.size();
  for (std::size_t i = 0; i < pool_.size(); ++i) pool_.start(i);
  acceptor_.start();
  if (signals_) wait_for_signal();
  context_.run();
}

void controller::stop(stop_kind kind) {
  asio::post(context_, [this, kind] { begin_stop(kind); });
}

void controller::worker_ended(std::size_t slot, bool clean) {
  asio::post(context_, [this, slot, clean] { on_worker_ended(slot, clean); });
}

// Main thread ------------------------------------------------------------------

void controller::wait_for_signal() {
  signals_->async_wait([this](const error_code& ec, int number) {
    if (ec) return;
    begin_stop(number == SIGTERM ? stop_kind::graceful : stop_kind::forced);
    // async_wait delivers one signal, so it is armed again; otherwise a SIGINT after a SIGTERM
    // could not force the stop.
    wait_for_signal();
  });
}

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
  // A forced stop during the pause keeps the first deadline.
  if (pausing_) return;
  pausing_ = true;
  pause_timer_.expires_after(config_.stop_pause);
  pause_timer_.async_wait([this](const error_code&) {
    if (signals_) signals_->cancel();
    work_.reset();
    // Makes run() return even if a restart timer is still pending.
    context_.stop();
  });
}

}  // namespace tolvek::server
