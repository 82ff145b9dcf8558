#include "main/listener.hpp"

#include "main/threads.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvek::main {
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// Accepts in a row before the acceptor lets its other work (stop, room) go
/// first; the connections accepted so far are posted to their workers then too.
constexpr std::size_t accepts_per_turn = 256;

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

listener::listener(const settings& config, worker_pool& pool)
    : config_(config), pool_(pool), work_(asio::make_work_guard(context_)) {}

listener::~listener() { join(); }

std::expected<std::uint16_t, startup_error> listener::open() {
  error_code ec;
  const auto address = asio::ip::make_address_v4(config_.address, ec);
  if (ec) return std::unexpected(startup_error{});
  const tcp::endpoint endpoint(address, config_.port);
  const auto fail = [&](const error_code& e) {
    error_code ignored;
    acceptor_.close(ignored);
    return std::unexpected(startup_error{std::error_code(e.value(), std::system_category())});
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor_.listen(config_.backlog, ec);
  if (ec) return fail(ec);
  acceptor_.non_blocking(true, ec);
  if (ec) return fail(ec);
  const auto local = acceptor_.local_endpoint(ec);
  if (ec) return fail(ec);
  return local.port();
}

void listener::start() {
  asio::post(context_, [this] { do_wait(); });
  ended_ = false;
  thread_ = spawn_thread([this] {
    name_thread("tolvek-accept");
    context_.run();
    ended_ = true;
  });
}

void listener::notify_room() {
  asio::post(context_, [this] { on_room(); });
}

void listener::stop(stop_kind kind) {
  asio::post(context_, [this, kind] { stop_accepting(kind); });
}

void listener::join() {
  if (!thread_.joinable()) return;
  stop(stop_kind::forced);
  thread_.join();
}

// Acceptor thread -------------------------------------------------------------

void listener::do_wait() {
  if (stopped_ || paused_ || waiting_) return;
  waiting_ = true;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { on_ready(ec); });
}

void listener::on_ready(const error_code& ec) {
  waiting_ = false;
  if (stopped_ || ec == asio::error::operation_aborted) return;
  drain();
}

void listener::drain() {
  if (stopped_) return;
  if (!place_parked()) {
    paused_ = true;
    return;
  }
  for (std::size_t accepted = 0; accepted < accepts_per_turn; ++accepted) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      flush();
      if (err == EAGAIN || err == EWOULDBLOCK) {
        do_wait();
        return;
      }
      if (out_of_resources(err)) {
        // Out of descriptors or memory: give the workers a moment to close some.
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](const error_code& e) {
          if (!e) drain();
        });
        return;
      }
      // Any other error concerns that connection only.
      continue;
    }
    if (!place(fd)) {
      // Every worker is full: new connections wait in the listen backlog
      // until one frees a place.
      parked_.push_back(fd);
      flush();
      paused_ = true;
      return;
    }
  }
  flush();
  // The queue may hold more: the next turn, after whatever else is waiting.
  asio::post(context_, [this] { drain(); });
}

bool listener::place(int fd) {
  auto w = pool_.pick();
  if (!w) return false;
  w->count_handoff();
  for (auto& b : batches_) {
    if (b.target == w) {
      b.sockets.add(fd);
      return true;
    }
  }
  batches_.push_back(batch{std::move(w), {}});
  batches_.back().sockets.add(fd);
  return true;
}

bool listener::place_parked() {
  while (!parked_.empty()) {
    if (!place(parked_.front())) {
      flush();
      return false;
    }
    parked_.pop_front();
  }
  return true;
}

void listener::flush() {
  for (auto& b : batches_) {
    // A worker that died meanwhile never runs this: its loop's end closes the
    // batch, and its replacement serves the next connections.
    asio::post(b.target->context(), [target = b.target.get(), sockets = std::move(b.sockets)]() mutable {
      target->adopt(std::move(sockets));
    });
  }
  batches_.clear();
}

void listener::on_room() {
  if (!paused_ || stopped_) return;
  paused_ = false;
  drain();
}

void listener::stop_accepting(stop_kind kind) {
  if (stopped_) return;
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  for (const int fd : parked_) ::close(fd);
  parked_.clear();
  // Posted after every hand-off this thread made, so each worker has all its
  // connections before it learns of the stop.
  pool_.request_stop(kind);
  work_.reset();
}

}  // namespace tolvek::main
