// A raw-bytes HTTP client for tests and the soak client: a plain TCP connection
// whose reads all have timeouts, so header case, order and absence are checked
// exactly as they came off the wire, and the parser of the answers it reads.
//
//   auto c = harness::client::connect();
//   ASSERT_TRUE(c && c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
//   auto r = c->receive_response();
//   EXPECT_EQ(r->status, 200u);
//   EXPECT_EQ(r->header_names(), (std::vector<std::string>{"content-length", "date"}));
#pragma once

#include "support/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::harness {

inline constexpr std::uint16_t service_port = 8080;
/// The Host the service is reached at, as a browser on the same machine sends it.
inline constexpr std::string_view service_host = "127.0.0.1:8080";

/// One HTTP response as it came off the wire.
struct response {
  std::string version;  ///< "HTTP/1.1"
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
  std::string body;
  std::string raw;  ///< every byte of this response

  /// The first header of that name, in any letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  /// How many headers have that name, in any letter case.
  [[nodiscard]] std::size_t count(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> header_names() const;
};

/// Parses one response at the start of `bytes`. Empty when the bytes hold no
/// complete response yet or are not one; `consumed` is then left alone. The body
/// is read by content-length (none without one, or with `no_body` for HEAD).
[[nodiscard]] std::optional<response> parse_response(std::string_view bytes, std::size_t& consumed,
                                                     bool no_body = false);

/// The bytes as an escaped one-line text, for failure messages.
[[nodiscard]] std::string printable(std::string_view bytes);

/// Every whole response at the start of `bytes`, in order (pipelined answers).
[[nodiscard]] std::vector<response> all_responses(std::string_view bytes);

class client {
 public:
  /// Connects to 127.0.0.1:`port`.
  [[nodiscard]] static std::expected<client, std::string> connect(std::uint16_t port = service_port,
                                                                  millis timeout = 2s);

  client(client&& other) noexcept;
  client& operator=(client&& other) noexcept;
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client();

  /// Sends all of `bytes` within `timeout`; false when the connection refused them.
  bool send(std::string_view bytes, millis timeout = 5s);
  void shutdown_write();

  /// Reads until the peer closes or `timeout` passes; returns what had not been
  /// consumed yet plus everything read. peer_closed() tells which of the two.
  [[nodiscard]] std::string receive_until_close(millis timeout = 5s);

  /// Reads until one whole response is there and returns it; empty on timeout,
  /// on the peer's close before a whole response, or on bytes that are no
  /// response. Bytes after it stay for the next call (pipelining).
  [[nodiscard]] std::optional<response> receive_response(millis timeout = 5s, bool no_body = false);

  /// Waits for the peer to close: true when it did within `timeout` without
  /// sending anything more; bytes that come instead are kept in pending().
  [[nodiscard]] bool closed_by_peer(millis timeout = 5s);

  [[nodiscard]] bool peer_closed() const noexcept { return peer_closed_; }
  /// True when the peer reset the connection.
  [[nodiscard]] bool reset_by_peer() const noexcept { return reset_; }
  /// Received and not yet consumed.
  [[nodiscard]] const std::string& pending() const noexcept { return pending_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  explicit client(int fd) noexcept : fd_(fd) {}
  /// One read of whatever is there, waiting until `deadline`. False on timeout or close.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool peer_closed_ = false;
  bool reset_ = false;
};

}  // namespace tolvek::harness
