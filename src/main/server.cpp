#include "main/server.hpp"

#include "main/answer_budget.hpp"
#include "main/controller.hpp"
#include "main/cores.hpp"
#include "main/listener.hpp"
#include "main/worker_pool.hpp"
#include "sys/calls.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tolvek::main {

// The three jobs, each with its thread: the controller (main thread), the
// acceptor and the workers. Declared so that they go in the reverse order:
// the workers first (their threads post to the acceptor's and the controller's
// loops and answer within the budget), then the acceptor, then the controller.
struct server::impl {
  impl(const settings& s, http::application_factory f)
      : config(s),
        factory(std::move(f)),
        budget(config.answer_budget, config.answer_stall_limit),
        control(config, pool, acceptor),
        acceptor(config, pool),
        pool(config, budget, factory, config.workers != 0 ? config.workers : physical_cores(),
             {.on_room = [this] { acceptor.notify_room(); },
              .on_ended = [this](std::size_t slot, bool clean) { control.worker_ended(slot, clean); }}) {}

  /// Stops the acceptor and the workers at once and joins their threads.
  void join_all() {
    acceptor.join();
    pool.stop_and_join();
  }

  settings config;
  http::application_factory factory;
  answer_budget budget;
  controller control;
  listener acceptor;
  worker_pool pool;
  std::uint16_t port = 0;
  bool ran = false;
};

server::server(std::unique_ptr<impl> i) noexcept : impl_(std::move(i)) {}

server::~server() {
  if (impl_) impl_->join_all();
}

std::expected<std::unique_ptr<server>, startup_error> server::bind(const settings& s,
                                                                   http::application_factory factory) {
  auto i = std::make_unique<impl>(s, std::move(factory));
  auto port = i->acceptor.open();
  if (!port) return std::unexpected(port.error());
  i->port = *port;
  return std::unique_ptr<server>(new server(std::move(i)));
}

std::uint16_t server::port() const noexcept { return impl_->port; }

void server::run() {
  impl& m = *impl_;
  if (m.ran) return;
  m.ran = true;
  m.control.run();
  m.acceptor.join();
  m.pool.join_ended();
}

void server::stop(stop_kind kind) { impl_->control.stop(kind); }

std::size_t server::body_memory_used() const noexcept { return impl_->pool.body_memory_used(); }

bool server::threads_ended() const noexcept { return impl_->acceptor.ended() && impl_->pool.ended(); }

namespace {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run(const http::application_factory& factory) {
  // A write to a connection the peer has closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  auto srv = server::bind(settings{}, factory);
  if (!srv) {
    sys::write_error_line("Error: " + srv.error().describe() + "\n");
    return 1;
  }
  (*srv)->run();
  // After a forced stop a worker may still be inside a handler; the process
  // does not wait for it.
  if (!(*srv)->threads_ended()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tolvek::main
