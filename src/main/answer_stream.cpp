#include "main/answer_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tolvek::main {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// How often a request waiting for room asks the budget to look for stalled
/// answers that can give way.
constexpr std::chrono::milliseconds room_look{250};
/// How far apart the two looks at a stalled answer's socket queue are at least:
/// a reader's window opens in steps as large as a segment (64 KiB on loopback),
/// so a slow reader's queue may stand still for a good part of a second.
constexpr std::chrono::milliseconds queue_look{1000};

}  // namespace

answer_stream::answer_stream(answer_budget& budget, const asio::any_io_executor& executor, std::size_t allowance,
                             std::chrono::milliseconds wait)
    : budget_(budget), executor_(executor), allowance_(allowance), wait_(wait), wait_timer_(executor) {}

answer_stream::~answer_stream() { release(); }

void answer_stream::when_room(std::shared_ptr<void> keep_alive, std::function<void()> build,
                              std::function<void()> busy) {
  if (held_ == 0 && budget_.try_take(allowance_)) {
    held_ = allowance_;
    build();
    return;
  }
  build_ = std::move(build);
  busy_ = std::move(busy);
  waiter_ = std::make_shared<answer_budget::waiter>();
  waiter_->bytes = allowance_;
  waiter_->executor = executor_;
  waiter_->granted = [this] {
    held_ += waiter_->bytes;
    waiter_.reset();
    busy_ = nullptr;
    wait_timer_.cancel();
    const auto keep = std::move(granted_keep_alive_);
    std::exchange(build_, nullptr)();
  };
  wait_end_ = std::chrono::steady_clock::now() + wait_;
  arm_wait_timer(std::move(keep_alive));
  budget_.wait(waiter_);
}

void answer_stream::arm_wait_timer(std::shared_ptr<void> keep_alive) {
  // The wait ends at wait_end_; until then the budget is asked now and then
  // to find stalled answers that can give way.
  wait_timer_.expires_at(std::min(wait_end_, std::chrono::steady_clock::now() + room_look));
  wait_timer_.async_wait([this, keep = std::move(keep_alive)](const error_code& ec) mutable {
    on_wait_timer(ec, std::move(keep));
  });
}

void answer_stream::on_wait_timer(const error_code& ec, std::shared_ptr<void> keep_alive) {
  if (ec || !waiter_) return;
  if (std::chrono::steady_clock::now() < wait_end_) {
    budget_.make_room();
    arm_wait_timer(std::move(keep_alive));
    return;
  }
  if (!budget_.withdraw(*waiter_)) {
    // The room was granted and is on its way to this loop: wait for it.
    granted_keep_alive_ = std::move(keep_alive);
    return;
  }
  waiter_.reset();
  build_ = nullptr;
  std::exchange(busy_, nullptr)();
}

void answer_stream::on_asked_to_give_way(const answer_budget::holder* asked) {
  if (holder_.get() != asked) return;  // that answer is done with already
  // The socket may have had no room for a write for a while although its
  // reader takes bytes: the kernel lets a writer on only once much of its
  // queue has drained. So the queue is looked at too, twice at least a moment
  // apart: an answer gives way only when its queue has not shrunk meanwhile.
  const auto now = std::chrono::steady_clock::now();
  const std::size_t queued = unsent_bytes();
  if (queue_seen_at_ == std::chrono::steady_clock::time_point{} || queued < queue_seen_) {
    if (queue_seen_at_ != std::chrono::steady_clock::time_point{}) holder_->progress();
    queue_seen_ = queued;
    queue_seen_at_ = now;
    budget_.decline(*holder_);
    return;
  }
  if (now - queue_seen_at_ < queue_look || holder_->stalled_for(now) < budget_.stall_limit()) {
    budget_.decline(*holder_);
    return;
  }
  if (give_way_) {
    give_way_();
  } else {
    release();
  }
}

void answer_stream::write(asio::ip::tcp::socket& socket, std::string_view head, http::answer a, bool head_only,
                          std::shared_ptr<void> keep_alive, std::function<void()> progress,
                          std::function<void(const error_code&)> done) {
  socket_ = &socket;
  answer_ = std::move(a);
  kept_shed_ = false;
  progress_ = std::move(progress);
  done_ = std::move(done);
  if (head_only) {
    std::string().swap(answer_.body);
    answer_.rest.reset();
  }
  const std::size_t bytes = answer_.held_bytes() + head.size();
  hold(bytes <= uncounted_bytes ? 0 : bytes);
  // Written after an interim answer without a release between: listed anew.
  list_holder();

  // The head, the body and the first piece of the rest go out in one gather.
  std::string_view first;
  more_ = answer_.rest != nullptr;
  if (more_) {
    auto piece = answer_.rest->next();
    if (!piece) {
      // Nothing is sent: the connection closes without a word rather than
      // announce a length it cannot keep to.
      asio::post(executor_, [this, keep = std::move(keep_alive)] { finish(asio::error::operation_aborted); });
      return;
    }
    first = *piece;
    more_ = !first.empty();
  }
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(answer_.body), asio::buffer(first.data(), first.size())};
  asio::async_write(socket, buffers, each_write(),
                    [this, keep = std::move(keep_alive)](const error_code& ec, std::size_t) mutable {
                      on_written(ec, std::move(keep));
                    });
}

answer_stream::progress_condition answer_stream::each_write() {
  return progress_condition{this};
}

std::size_t answer_stream::progress_condition::operator()(const error_code& ec, std::size_t) const {
  // Every write that took bytes is progress: the connection's write limit
  // counts from the last one, so a slow but live reader gets a whole page.
  // Each write offers all that is left, as much as the socket will take in one
  // call: a cap (asio's own is 64 KiB) only splits a page the socket could take
  // at once into more calls.
  if (ec) return 0;
  if (stream->holder_) {
    stream->holder_->progress();
    stream->queue_seen_at_ = {};
  }
  if (stream->progress_) stream->progress_();
  return SIZE_MAX;
}

void answer_stream::list_holder() {
  if (holder_) {
    budget_.delist(*holder_);
    holder_.reset();
  }
  if (held_ > 0) {
    holder_ = std::make_shared<answer_budget::holder>();
    holder_->bytes = held_;
    queue_seen_at_ = {};
    holder_->executor = executor_;
    holder_->give_way = [this, listed = holder_.get()] { on_asked_to_give_way(listed); };
    budget_.enlist(holder_);
  }
}

void answer_stream::shed_kept_part() {
  if (kept_shed_) return;
  kept_shed_ = true;
  // Off the list before its room goes back, as in release().
  if (holder_) {
    budget_.delist(*holder_);
    holder_.reset();
  }
  std::string().swap(answer_.body);
  const std::size_t bytes = answer_.held_bytes();
  hold(bytes <= uncounted_bytes ? 0 : bytes);
  list_holder();
}

void answer_stream::on_written(const error_code& ec, std::shared_ptr<void> keep_alive) {
  if (ec || !more_) {
    finish(ec);
    return;
  }
  // The head, the kept part of the page and the rest's first piece are in the
  // socket now: from here on the answer holds only the rest's window, however
  // long its reader takes.
  shed_kept_part();
  if (progress_) progress_();
  write_rest(std::move(keep_alive));
}

void answer_stream::write_rest(std::shared_ptr<void> keep_alive) {
  auto piece = answer_.rest->next();
  if (!piece) {
    // The bytes promised can no longer be made: the connection closes, so the
    // client sees an answer shorter than its length rather than a wrong one.
    finish(asio::error::operation_aborted);
    return;
  }
  if (piece->empty()) {
    finish({});
    return;
  }
  asio::async_write(*socket_, asio::buffer(piece->data(), piece->size()), each_write(),
                    [this, keep = std::move(keep_alive)](const error_code& ec, std::size_t) mutable {
                      on_written(ec, std::move(keep));
                    });
}

void answer_stream::finish(const error_code& ec) {
  progress_ = nullptr;
  if (auto done = std::exchange(done_, nullptr)) done(ec);
}

void answer_stream::release() noexcept {
  if (waiter_) {
    // Withdrawn, or granted and on its way: dropping it sends that room back.
    budget_.withdraw(*waiter_);
    waiter_.reset();
    wait_timer_.cancel();
  }
  build_ = nullptr;
  busy_ = nullptr;
  granted_keep_alive_.reset();
  progress_ = nullptr;
  done_ = nullptr;
  more_ = false;
  // Freed before the room goes back, so the room given back is free indeed.
  std::string().swap(answer_.body);
  answer_ = {};
  if (holder_) {
    // Off the list before its room goes back, so that what the budget counts
    // on coming back is not counted twice.
    budget_.delist(*holder_);
    holder_.reset();
  }
  hold(0);
}

std::size_t answer_stream::unsent_bytes() const noexcept {
  int n = 0;
  if (socket_ == nullptr || ::ioctl(socket_->native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return SIZE_MAX;
  return static_cast<std::size_t>(n);
}

void answer_stream::hold(std::size_t bytes) noexcept {
  if (bytes > held_) {
    budget_.force_take(bytes - held_);
  } else {
    budget_.give_back(held_ - bytes);
  }
  held_ = bytes;
}

}  // namespace tolvek::main
