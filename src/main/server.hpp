// The HTTP/1.x server: listener on 0.0.0.0:8080, one acceptor thread, one worker
// thread per physical core each with its own event loop and application, and the
// controller on the main thread (signals, stop sequence, worker supervision).
//
//   return server::run(factory);   // exit status: 0 after a stop signal, 1 on bind failure
#pragma once

#include "http/router.hpp"

namespace tolvek::server {

/// Starts the service and blocks until it stops. Returns the process exit status;
/// on a bind failure it has written the start-up error line to standard error.
[[nodiscard]] int run(const http::application_factory& factory);

}  // namespace tolvek::server
