#include "main/server.hpp"

#include "main/cores.hpp"
#include "main/worker.hpp"
#include "sys/os_error.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek::server {
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

settings settings::for_tests() {
  settings s;
  s.address = "127.0.0.1";
  s.port = 0;
  s.workers = 2;
  s.handle_signals = false;
  return s;
}

std::string startup_error::describe() const {
  if (!code) return sys::describe_custom_error("Can not bind to address.");
  return sys::describe_os_error(code.value());
}

namespace {

/// Starts a thread that never receives the stop signals: they are the main
/// thread's, whose loop waits for them.
template <class F>
std::thread spawn(F&& f) {
  sigset_t stop_signals;
  sigset_t old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

struct server::impl {
  struct slot {
    std::mutex mutex;  ///< guards `current` between the controller and the acceptor
    std::shared_ptr<worker> current;
    std::thread thread;
    std::atomic<bool> ended{true};
    clock::time_point started;
    std::optional<asio::steady_timer> restart_timer;
  };
  enum class state { serving, graceful, forced };

  impl(const settings& s, http::application_factory f)
      : config(s), factory(std::move(f)), main_work(asio::make_work_guard(main_context)),
        accept_work(asio::make_work_guard(accept_context)) {
    // Before the listener exists: once the port accepts, a stop signal must
    // reach the controller and not end the process by default action.
    if (config.handle_signals) signals.emplace(main_context, SIGTERM, SIGINT, SIGQUIT);
  }

  // Controller, main thread -------------------------------------------------

  void start_worker(slot& s) {
    auto w = std::make_shared<worker>(config, [this] { asio::post(accept_context, [this] { on_room(); }); });
    std::shared_ptr<worker> old;
    {
      std::lock_guard lock(s.mutex);
      old = std::exchange(s.current, w);
    }
    old.reset();
    s.ended = false;
    s.started = clock::now();
    s.thread = spawn([this, &s, w] { worker_main(s, w); });
    // A paused acceptor learns of the room the new worker brings.
    asio::post(accept_context, [this] { on_room(); });
  }

  void worker_main(slot& s, const std::shared_ptr<worker>& w) {
    name_thread("tolvek-worker");
    bool clean = false;
    try {
      w->run(factory);
      clean = w->stop_requested();
    } catch (...) {
      // A handler or the factory threw: the controller replaces this worker.
      w->abandon();
    }
    s.ended = true;
    asio::post(main_context, [this, &s, clean] { on_worker_ended(s, clean); });
  }

  void on_worker_ended(slot& s, bool clean) {
    if (s.thread.joinable()) s.thread.join();
    if (state_ == state::serving && !clean) {
      // A worker that fails at once (its factory throws, say) is not restarted
      // in a tight loop.
      const auto lived = clock::now() - s.started;
      if (lived >= std::chrono::seconds(1)) {
        start_worker(s);
        return;
      }
      s.restart_timer.emplace(main_context);
      s.restart_timer->expires_after(std::chrono::seconds(1) - lived);
      s.restart_timer->async_wait([this, &s](const error_code& ec) {
        if (ec) return;
        if (state_ == state::serving) {
          start_worker(s);
        } else {
          on_worker_gone();
        }
      });
      return;
    }
    on_worker_gone();
  }

  void on_worker_gone() {
    --live_workers;
    if (state_ == state::graceful && live_workers == 0) begin_pause();
  }

  void begin_stop(stop_kind kind) {
    if (state_ == state::serving) {
      state_ = kind == stop_kind::graceful ? state::graceful : state::forced;
      asio::post(accept_context, [this, kind] { stop_accepting(kind); });
      if (kind == stop_kind::forced || live_workers == 0) begin_pause();
      return;
    }
    if (state_ == state::graceful && kind == stop_kind::forced) {
      state_ = state::forced;
      for (auto& s : slots) {
        std::lock_guard lock(s->mutex);
        if (s->current) s->current->request_stop(stop_kind::forced);
      }
      begin_pause();
    }
  }

  void begin_pause() {
    if (pausing) return;
    pausing = true;
    pause_timer.expires_after(config.stop_pause);
    pause_timer.async_wait([this](const error_code&) {
      if (signals) signals->cancel();
      main_work.reset();
      main_context.stop();
    });
  }

  void wait_for_signal() {
    signals->async_wait([this](const error_code& ec, int number) {
      if (ec) return;
      begin_stop(number == SIGTERM ? stop_kind::graceful : stop_kind::forced);
      wait_for_signal();
    });
  }

  // Acceptor thread ---------------------------------------------------------

  std::shared_ptr<worker> pick_worker() {
    const std::size_t n = slots.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (next_worker + k) % n;
      std::shared_ptr<worker> w;
      {
        std::lock_guard lock(slots[i]->mutex);
        w = slots[i]->current;
      }
      if (w && w->has_room()) {
        next_worker = i + 1;
        return w;
      }
    }
    return nullptr;
  }

  void hand_off(worker& w, tcp::socket socket) {
    w.count_handoff();
    asio::post(w.context(), [p = &w, s = std::move(socket)]() mutable { p->adopt(std::move(s)); });
  }

  /// Hands the parked connection to a live worker with room; false when there is none.
  bool hand_parked() {
    if (parked_fd < 0) return true;
    auto w = pick_worker();
    if (!w) return false;
    tcp::socket socket(w->context());
    error_code ec;
    socket.assign(tcp::v4(), std::exchange(parked_fd, -1), ec);
    if (!ec) hand_off(*w, std::move(socket));
    return true;
  }

  void do_accept() {
    if (accept_stopped || accept_pending) return;
    if (!hand_parked()) {
      accept_paused = true;
      return;
    }
    auto target = pick_worker();
    if (!target) {
      // Every worker is full: new connections wait in the listen backlog
      // until one frees a place.
      accept_paused = true;
      return;
    }
    accept_pending = true;
    asio::io_context& context = target->context();
    listener.async_accept(context, [this, target = std::move(target)](const error_code& ec, tcp::socket socket) {
      on_accept(ec, std::move(socket), target);
    });
  }

  void on_accept(const error_code& ec, tcp::socket socket, const std::shared_ptr<worker>& target) {
    accept_pending = false;
    if (accept_stopped) return;
    if (ec) {
      if (!out_of_resources(ec)) {
        do_accept();
        return;
      }
      // Out of descriptors or memory: give the workers a moment to close some.
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](const error_code& e) {
        if (!e) do_accept();
      });
      return;
    }
    if (!target->alive()) {
      // Its worker died while the accept was under way. The connection waits
      // for a live worker, the replacement at the latest.
      error_code released;
      parked_fd = socket.release(released);
      if (released) parked_fd = -1;
      do_accept();
      return;
    }
    hand_off(*target, std::move(socket));
    do_accept();
  }

  void on_room() {
    if (!accept_paused || accept_stopped) return;
    accept_paused = false;
    do_accept();
  }

  void stop_accepting(stop_kind kind) {
    if (accept_stopped) return;
    accept_stopped = true;
    error_code ignored;
    listener.close(ignored);
    retry_timer.cancel();
    if (parked_fd >= 0) ::close(std::exchange(parked_fd, -1));
    // Posted after every hand-off this thread made, so each worker has all
    // its connections before it learns of the stop.
    for (auto& s : slots) {
      std::shared_ptr<worker> w;
      {
        std::lock_guard lock(s->mutex);
        w = s->current;
      }
      if (w) w->request_stop(kind);
    }
    accept_work.reset();
  }

  void join_all() {
    if (accept_thread.joinable()) {
      asio::post(accept_context, [this] { stop_accepting(stop_kind::forced); });
      accept_thread.join();
    }
    for (auto& s : slots) {
      if (!s->thread.joinable()) continue;
      {
        std::lock_guard lock(s->mutex);
        if (s->current) s->current->request_stop(stop_kind::forced);
      }
      s->thread.join();
    }
  }

  settings config;
  http::application_factory factory;
  std::uint16_t port = 0;
  bool ran = false;

  asio::io_context main_context{1};
  asio::executor_work_guard<asio::io_context::executor_type> main_work;
  std::optional<asio::signal_set> signals;
  asio::steady_timer pause_timer{main_context};
  state state_ = state::serving;
  std::size_t live_workers = 0;
  bool pausing = false;

  asio::io_context accept_context{1};
  asio::executor_work_guard<asio::io_context::executor_type> accept_work;
  tcp::acceptor listener{accept_context};
  asio::steady_timer retry_timer{accept_context};
  std::thread accept_thread;
  std::atomic<bool> accept_ended{true};
  std::size_t next_worker = 0;
  bool accept_paused = false;
  bool accept_pending = false;
  bool accept_stopped = false;
  int parked_fd = -1;  ///< accepted for a worker that died meanwhile

  // Last, so the workers go before the acceptor's loop they post to.
  std::vector<std::unique_ptr<slot>> slots;
};

server::server(std::unique_ptr<impl> i) noexcept : impl_(std::move(i)) {}

server::~server() {
  if (impl_) impl_->join_all();
}

std::expected<std::unique_ptr<server>, startup_error> server::bind(const settings& s,
                                                                   http::application_factory factory) {
  auto i = std::make_unique<impl>(s, std::move(factory));
  error_code ec;
  const auto address = asio::ip::make_address_v4(s.address, ec);
  if (ec) return std::unexpected(startup_error{});
  const tcp::endpoint endpoint(address, s.port);

  auto& listener = i->listener;
  const auto fail = [&](const error_code& e) {
    error_code ignored;
    listener.close(ignored);
    return std::unexpected(startup_error{std::error_code(e.value(), std::system_category())});
  };
  listener.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  listener.bind(endpoint, ec);
  if (ec) return fail(ec);
  listener.listen(s.backlog, ec);
  if (ec) return fail(ec);
  listener.non_blocking(true, ec);
  if (ec) return fail(ec);
  const auto local = listener.local_endpoint(ec);
  if (ec) return fail(ec);
  i->port = local.port();

  const std::size_t workers = s.workers != 0 ? s.workers : physical_cores();
  for (std::size_t n = 0; n < workers; ++n) i->slots.push_back(std::make_unique<impl::slot>());
  return std::unique_ptr<server>(new server(std::move(i)));
}

std::uint16_t server::port() const noexcept { return impl_->port; }

void server::run() {
  impl& m = *impl_;
  if (m.ran) return;
  m.ran = true;
  m.live_workers = m.slots.size();
  for (auto& s : m.slots) m.start_worker(*s);
  asio::post(m.accept_context, [&m] { m.do_accept(); });
  m.accept_ended = false;
  m.accept_thread = spawn([&m] {
    name_thread("tolvek-accept");
    m.accept_context.run();
    m.accept_ended = true;
  });
  if (m.signals) m.wait_for_signal();
  m.main_context.run();

  if (m.accept_thread.joinable()) m.accept_thread.join();
  for (auto& s : m.slots) {
    if (s->ended && s->thread.joinable()) s->thread.join();
  }
}

void server::stop(stop_kind kind) {
  asio::post(impl_->main_context, [m = impl_.get(), kind] { m->begin_stop(kind); });
}

bool server::threads_ended() const noexcept {
  if (!impl_->accept_ended) return false;
  for (const auto& s : impl_->slots) {
    if (!s->ended) return false;
  }
  return true;
}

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
    const std::string line = "Error: " + srv.error().describe() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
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

}  // namespace tolvek::server
