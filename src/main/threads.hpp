// Threads of the server: started so that only the main thread receives the
// stop signals, and named for tools like top.
//
//   std::thread t = spawn_thread([] { name_thread("tolvek-worker"); ... });
#pragma once

#include <pthread.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>

namespace tolvek::main {

/// Starts a thread that never receives SIGTERM, SIGINT or SIGQUIT: they are the
/// main thread's, whose loop waits for them.
template <class F>
std::thread spawn_thread(F&& f) {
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

/// Names the calling thread (at most 15 characters are kept).
inline void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tolvek::main
