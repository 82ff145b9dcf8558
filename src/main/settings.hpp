// The server's vocabulary: its settings, the kinds of stop and the start-up
// error. Every limit and timeout of the server has its one home here; the
// service runs with the defaults, tests change them.
//
//   main::settings s = main::settings::for_tests();
//   s.head.max_fields = 8;                     // a scanner, a fuzz input, a test server
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace tolvek::main {

/// What a request head may hold.
struct head_limits {
  std::size_t max_fields = 96;
  std::size_t max_bytes = 131072;  ///< counted from the first byte, leading empty lines included
};

using std::chrono::milliseconds;

/// Everything the server needs to know. The service always runs with the
/// defaults; only tests change them.
struct settings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8080;  ///< 0 lets the system pick one (tests)
  int backlog = 1024;
  /// 0: one per physical core of the CPUs this process may run on.
  std::size_t workers = 0;
  std::size_t max_connections_per_worker = 25600;
  milliseconds first_request_timeout{5000};  ///< accept to end of the first head
  milliseconds keep_alive_timeout{5000};     ///< end of an answer to the next request's first byte
  milliseconds head_timeout{5000};           ///< first byte to end of a later head
  milliseconds body_timeout{5000};           ///< longest silence while a body is read
  /// End of the head to the end of its body: the largest form (1024000 bytes)
  /// takes 146 s at a modem's 56 kbit/s, so a live client meets it with room.
  milliseconds body_total_timeout{300000};
  /// The memory all bodies being read may hold at once, in the whole process:
  /// 128 full-size forms.
  std::size_t body_memory = std::size_t{128} << 20;
  /// Longest wait for room in body_memory; then 503.
  milliseconds body_memory_wait{10000};
  milliseconds write_timeout{30000};         ///< longest time without a byte of an answer written
  milliseconds disconnect_timeout{1000};     ///< orderly close: wait for the peer's end
  head_limits head;
  /// A body that no handler reads is read and dropped up to this size;
  /// a larger one closes the connection after the answer.
  std::size_t discard_body_limit = 65536;
  /// The memory that answers being written may hold, for the whole process.
  std::size_t answer_budget = std::size_t{64} << 20;
  /// Taken from the budget before a page is built: what a built page holds at
  /// most, as a rule (the index page keeps at most 1 MiB of itself and makes
  /// the rest a window of the store at a time, holding only the window once
  /// the kept part is in the socket; a larger view page takes the rest of its
  /// room once it is built).
  std::size_t answer_allowance = std::size_t{1} << 20;
  /// The longest a request waits for room before it is told the service is busy.
  milliseconds answer_wait{10000};
  /// While requests wait for room, an answer whose reader has taken nothing
  /// for this long gives way: its connection is closed and its room goes to
  /// them. Without waiters only write_timeout applies.
  milliseconds answer_stall_limit{5000};
  milliseconds graceful_timeout{30000};  ///< per worker
  milliseconds stop_pause{300};          ///< after the workers, before the main loop ends
  bool handle_signals = true;            ///< SIGTERM, SIGINT, SIGQUIT

  /// The defaults, on a port the system picks, two workers, no signal
  /// handling: for servers that tests start inside their own process.
  [[nodiscard]] static settings for_tests();
};

enum class stop_kind {
  graceful,  ///< serve what is open, up to graceful_timeout per worker
  forced,    ///< close every connection at once
};

/// Why the listener could not be set up.
struct startup_error {
  std::error_code code;  ///< from the system; empty when there was no address
  /// The start-up error line's description: `Os { code: 98, kind: AddrInUse,
  /// message: "Address already in use" }`, or the Custom form without an address.
  [[nodiscard]] std::string describe() const;
};

}  // namespace tolvek::main
