// A server running inside the test process on a port of its own, with handlers
// that record what reached them, and the raw-bytes client to talk to it.
//
//   test_server srv;                                   // settings::for_tests()
//   auto c = srv.connect();
//   c.send("GET / HTTP/1.1\r\n\r\n");
//   auto r = c.receive_response();
//   EXPECT_EQ(srv.log->index_calls, 1);
#pragma once

#include "main/server.hpp"
#include "support/http_client.hpp"
#include "support/sockets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::main::testing {

using namespace std::chrono_literals;

struct handler_log {
  std::mutex mutex;
  std::vector<http::Post> posts;
  std::vector<std::string> views;  ///< "id/password"
  std::atomic<int> index_calls{0};
  std::atomic<int> factory_calls{0};
  std::atomic<int> slow_begun{0};  ///< views with the password "slow" that have begun

  std::vector<http::Post> posts_seen() {
    std::lock_guard lock(mutex);
    return posts;
  }
};

/// GET / answers "index"; POST / answers "saved " + content; the view answers
/// "view id/password", sleeps first for the password "slow" and throws for "throw".
inline http::handlers recording_handlers(const std::shared_ptr<handler_log>& log) {
  http::handlers h;
  h.get_index = [log] {
    ++log->index_calls;
    return http::answer{200, "index", {}};
  };
  h.post_index = [log](const http::Post& p, const http::request&) {
    std::lock_guard lock(log->mutex);
    log->posts.push_back(p);
    return http::answer{200, "saved " + p.content, {}};
  };
  h.show_post = [log](std::uint64_t id, const std::string& password, const http::request&) {
    if (password == "throw") throw std::runtime_error("handler failure");
    if (password == "slow") {
      ++log->slow_begun;
      std::this_thread::sleep_for(500ms);
    }
    const std::string seen = std::to_string(id) + "/" + password;
    {
      std::lock_guard lock(log->mutex);
      log->views.push_back(seen);
    }
    return http::answer{200, "view " + seen, {}};
  };
  return h;
}

class test_server {
 public:
  /// The first `failing_factories` calls of the application factory throw.
  explicit test_server(settings s = settings::for_tests(), int failing_factories = 0) : settings_(std::move(s)) {
    auto bound = server::bind(settings_, [log = log, failing_factories] {
      if (++log->factory_calls <= failing_factories) throw std::runtime_error("factory failure");
      return http::application(recording_handlers(log));
    });
    if (!bound) throw std::runtime_error("bind: " + bound.error().describe());
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->run(); });
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;
  ~test_server() {
    if (thread_.joinable()) {
      server_->stop(stop_kind::forced);
      thread_.join();
    }
  }

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  /// True while the listener is open.
  [[nodiscard]] bool listening() const { return harness::listens_on(::getpid(), port()); }
  /// Waits until the server has accepted `c`'s connection and read all sent on it.
  [[nodiscard]] bool read_everything_sent(const harness::client& c, std::chrono::milliseconds timeout = 5s) const {
    return harness::read_everything_sent(::getpid(), c, timeout);
  }

  [[nodiscard]] harness::client connect() const {
    auto c = harness::client::connect(port());
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  /// Sends `request` on a new connection and returns everything until the close.
  [[nodiscard]] std::string exchange(std::string_view request, std::chrono::milliseconds timeout = 3s) const {
    auto c = connect();
    c.send(request);
    return c.receive_until_close(timeout);
  }

  void stop(stop_kind kind) { server_->stop(kind); }
  [[nodiscard]] std::size_t body_memory_used() const { return server_->body_memory_used(); }
  /// Waits for run() to return.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<handler_log> log = std::make_shared<handler_log>();

 private:
  settings settings_;
  std::unique_ptr<server> server_;
  std::thread thread_;
};

}  // namespace tolvek::main::testing
