#include "main/worker.hpp"

#include "http/response.hpp"
#include "main/connection.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace tolvek::main {
namespace asio = boost::asio;

worker::worker(const settings& config, answer_budget& budget, body_budget& bodies, std::function<void()> on_room)
    : config_(config),
      budget_(budget),
      bodies_(bodies),
      on_room_(std::move(on_room)),
      work_(asio::make_work_guard(context_)),
      graceful_timer_(context_) {}

worker::~worker() {
  // The loop's destruction below closes the connections still open; there is
  // nothing left to finish then.
  finished_ = true;
}

bool worker::has_room() const noexcept {
  return alive() && open_.load(std::memory_order_relaxed) < config_.max_connections_per_worker;
}

void worker::run(const http::application_factory& factory) {
  struct mark_ended {
    std::atomic<bool>& alive;
    ~mark_ended() { alive.store(false, std::memory_order_release); }
  } const guard{alive_};
  app_.emplace(factory());
  context_.run();
}

void worker::request_stop(stop_kind kind) {
  stop_signalled_.store(true, std::memory_order_relaxed);
  asio::post(context_, [this, kind] { stop(kind); });
}

void worker::adopt(asio::ip::tcp::socket socket) {
  if (finished_) {
    // Drained and stopped already: the socket closes as it goes.
    count_gone();
    return;
  }
  auto c = std::make_shared<connection>(*this, std::move(socket));
  link(*c);
  c->start();
}

accepted_sockets::~accepted_sockets() {
  for (const int fd : fds_) ::close(fd);
}

void worker::adopt(accepted_sockets batch) {
  for (const int fd : batch.take()) {
    asio::ip::tcp::socket socket(context_);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      count_gone();
      continue;
    }
    adopt(std::move(socket));
  }
}

void worker::stop(stop_kind kind) {
  if (kind == stop_kind::forced) {
    stop_requested_ = true;
    close_all();
    finished_ = true;
    graceful_timer_.cancel();
    work_.reset();
    context_.stop();
    return;
  }
  if (stop_requested_) return;
  stop_requested_ = true;
  // Each connection closes when it would anyway: after its next answer, which
  // says so, or at its deadline (an idle one after its keep-alive time). A
  // request that reaches an idle one meanwhile is served. What is left at the
  // time limit is closed.
  graceful_timer_.expires_after(config_.graceful_timeout);
  graceful_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) stop(stop_kind::forced);
  });
  finish_if_drained();
}

void worker::abandon() noexcept {
  stop_requested_ = true;
  finished_ = true;
  close_all();
}

void worker::close_all() noexcept {
  for (connection* c = first_; c != nullptr;) {
    connection* next = c->next_;
    c->close_now();
    c = next;
  }
}

void worker::count_gone() noexcept {
  if (open_.fetch_sub(1, std::memory_order_relaxed) == config_.max_connections_per_worker) on_room_();
}

std::string_view worker::date() {
  const std::time_t now = std::time(nullptr);
  if (now != date_second_) {
    date_ = http::imf_fixdate_now();
    date_second_ = now;
  }
  return date_;
}

void worker::link(connection& c) noexcept {
  c.prev_ = nullptr;
  c.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &c;
  first_ = &c;
}

void worker::on_closed(connection& c) noexcept {
  if (c.prev_ != nullptr) {
    c.prev_->next_ = c.next_;
  } else if (first_ == &c) {
    first_ = c.next_;
  }
  if (c.next_ != nullptr) c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  count_gone();
  finish_if_drained();
}

void worker::finish_if_drained() noexcept {
  if (!stop_requested_ || finished_ || first_ != nullptr) return;
  finished_ = true;
  graceful_timer_.cancel();
  // Without the guard, run() returns once the work still pending is done.
  work_.reset();
}

}  // namespace tolvek::main
