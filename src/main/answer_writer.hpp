// The bytes of one answer on their way out of a connection: a stream with three
// states, the head (status line and header block), then the body, then done.
// The connection writes what buffers() gives and reports what went; the writer
// owns the bytes until the answer is done with.
//
//   writer.start(std::move(head), std::move(answer.body), !head_request);
//   socket.async_write_some(writer.buffers(), [&](auto ec, std::size_t n) {
//     if (!ec && writer.wrote(n)) on_written(); else ... write again
//   });
//   writer.release();                      // frees the body for an idle connection
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvek::server {

class answer_writer {
 public:
  enum class state : std::uint8_t {
    head,  ///< bytes of the head are still to go (and then the body's)
    body,  ///< the head is out; bytes of the body are still to go
    done,  ///< everything went out, or nothing is being written
  };

  /// Begins an answer of `head` followed by `body`, or by nothing when
  /// `send_body` is false (the answer to HEAD, an interim answer).
  void start(std::string head, std::string body, bool send_body);

  [[nodiscard]] state current() const noexcept { return state_; }

  /// What is still to be written, head first.
  [[nodiscard]] std::array<boost::asio::const_buffer, 2> buffers() const noexcept;

  /// `n` more bytes went out: true once everything has.
  bool wrote(std::size_t n) noexcept;

  /// The head's storage, for building the next head in place (keeps its capacity).
  [[nodiscard]] std::string take_head() noexcept { return std::move(head_); }

  /// Forgets the answer and frees its body, which may be a whole page.
  void release() noexcept;

 private:
  std::string head_;
  std::string body_;
  std::size_t head_sent_ = 0;
  std::size_t body_sent_ = 0;
  bool send_body_ = true;
  state state_ = state::done;
};

}  // namespace tolvek::server
