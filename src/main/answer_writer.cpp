/*
 * Tracks a partly written answer by one offset each into head and body: start() zeroes them,
 * wrote() advances them, buffers() gives what lies past them.
 */
#include "main/answer_writer.hpp"

#include <algorithm>
#include <utility>

namespace tolvek::server {

void answer_writer::start(std::string head, std::string body, bool send_body) {
  head_ = std::move(head);
  body_ = std::move(body);
  send_body_ = send_body;
  head_sent_ = body_sent_ = 0;
  state_ = state::head;
}

std::array<boost::asio::const_buffer, 2> answer_writer::buffers() const noexcept {
  const std::size_t body_size = send_body_ ? body_.size() : 0;
  // Both views point into the members, so neither string may change while a write uses them.
  return {boost::asio::buffer(head_.data() + head_sent_, head_.size() - head_sent_),
          boost::asio::buffer(body_.data() + body_sent_, body_size - body_sent_)};
}

bool answer_writer::wrote(std::size_t n) noexcept {
  if (state_ == state::head) {
    const std::size_t of_head = std::min(n, head_.size() - head_sent_);
    head_sent_ += of_head;
    n -= of_head;
    if (head_sent_ == head_.size()) state_ = state::body;
  }
  // Not an else: one write may cross over, and an empty body must finish here. After a 100-byte
  // head, n = 120 leaves body_sent_ at 20.
  if (state_ == state::body) {
    body_sent_ += n;
    if (body_sent_ == (send_body_ ? body_.size() : 0)) state_ = state::done;
  }
  return state_ == state::done;
}

void answer_writer::release() noexcept {
  // Assigning an empty string keeps the old capacity, so an idle connection
  // would hold on to its last page; swapping frees it.
  std::string().swap(body_);
  head_.clear();
  head_sent_ = body_sent_ = 0;
  state_ = state::done;
}

}  // namespace tolvek::server
