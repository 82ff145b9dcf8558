// Stopping the server and replacing failed workers, inside the test process.
#include "main/test_server.hpp"
#include "support/requests.hpp"

#include <gtest/gtest.h>

namespace tolvek::main::testing {
namespace {

using clock = std::chrono::steady_clock;
using harness::get;

TEST(Lifecycle, GracefulStopFinishesWhatIsUnderWay) {
  test_server srv;
  auto idle = srv.connect();
  ASSERT_TRUE(idle.send(get("/nope")));
  ASSERT_TRUE(idle.receive_response());
  auto partial = srv.connect();
  ASSERT_TRUE(partial.send("GET /decrypt/7/x HTTP/1.1\r\n"));
  ASSERT_TRUE(srv.read_everything_sent(partial));
  auto busy = srv.connect();
  ASSERT_TRUE(busy.send(get("/decrypt/1/slow")));
  ASSERT_TRUE(harness::eventually([&] { return srv.log->slow_begun == 1; })) << "the slow view never began";

  srv.stop(stop_kind::graceful);
  // The handler under way finishes, and its answer says the connection closes.
  const auto r = busy.receive_response(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "view 1/slow");
  EXPECT_EQ(r->header("connection"), std::string("close"));
  EXPECT_TRUE(busy.closed_by_peer(2s));
  // A request that reaches a connection idle between requests is served, and
  // the connection closes after it.
  ASSERT_TRUE(idle.send(get("/decrypt/3/y")));
  const auto served = idle.receive_response(3s);
  ASSERT_TRUE(served) << "closed " << idle.peer_closed() << " reset " << idle.reset_by_peer() << " "
                      << harness::printable(idle.pending());
  EXPECT_EQ(served->body, "view 3/y");
  EXPECT_EQ(served->header("connection"), std::string("close"));
  EXPECT_TRUE(idle.closed_by_peer(2s));
  // A request whose head is still coming is served too.
  ASSERT_TRUE(partial.send("Host: a\r\n\r\n"));
  const auto late = partial.receive_response(3s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "view 7/x");
  // The listener is gone, and run() returns once every connection has closed.
  EXPECT_FALSE(harness::client::connect(srv.port(), 500ms));
  srv.join();
}

TEST(Lifecycle, GracefulStopClosesIdleConnectionsWhenTheyWouldClose) {
  settings s = settings::for_tests();
  s.workers = 1;
  s.keep_alive_timeout = 1s;
  test_server srv(s);
  auto idle = srv.connect();
  ASSERT_TRUE(idle.send(get("/nope")));
  ASSERT_TRUE(idle.receive_response());
  const auto start = clock::now();
  srv.stop(stop_kind::graceful);
  // Open until its keep-alive time is up, not closed at once nor kept to the
  // graceful time limit.
  EXPECT_FALSE(idle.closed_by_peer(500ms));
  EXPECT_TRUE(idle.closed_by_peer(2s));
  EXPECT_EQ(idle.pending(), "");
  srv.join();
  EXPECT_LT(clock::now() - start, 5s);
}

TEST(Lifecycle, GracefulStopEndsAtItsTimeLimit) {
  settings s = settings::for_tests();
  s.graceful_timeout = 1s;
  // Without the pause after the workers, the time taken is the limit's alone.
  s.stop_pause = 0ms;
  s.first_request_timeout = 10s;
  test_server srv(s);
  auto lingering = srv.connect();
  ASSERT_TRUE(lingering.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(srv.read_everything_sent(lingering));
  const auto start = clock::now();
  srv.stop(stop_kind::graceful);
  // The request whose head is still coming holds its connection until the limit.
  EXPECT_TRUE(lingering.closed_by_peer(5s));
  const auto closed = clock::now() - start;
  srv.join();
  const auto took = clock::now() - start;
  EXPECT_GE(closed, 1s);
  EXPECT_LT(closed, 2500ms);
  EXPECT_LT(took - closed, 500ms) << "run() returned long after the limit closed the last connection";
}

TEST(Lifecycle, ForcedStopDropsConnectionsAtOnce) {
  test_server srv;
  auto partial = srv.connect();
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(srv.read_everything_sent(partial));
  const auto start = clock::now();
  srv.stop(stop_kind::forced);
  EXPECT_TRUE(partial.closed_by_peer(1s));
  EXPECT_EQ(partial.pending(), "");
  srv.join();
  const auto took = clock::now() - start;
  // The controller's pause after the workers, and not much more.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(Lifecycle, ForcedStopOvertakesAGracefulOne) {
  settings s = settings::for_tests();
  s.first_request_timeout = 10s;
  test_server srv(s);
  auto partial = srv.connect();
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(srv.read_everything_sent(partial));
  srv.stop(stop_kind::graceful);
  // The graceful stop is under way once the listener has gone; it keeps the
  // unfinished request's connection open for up to 30 s.
  ASSERT_TRUE(harness::eventually([&] { return !srv.listening(); }));
  EXPECT_FALSE(partial.closed_by_peer(0ms));
  const auto start = clock::now();
  srv.stop(stop_kind::forced);
  EXPECT_TRUE(partial.closed_by_peer(1s));
  srv.join();
  EXPECT_LT(clock::now() - start, 2s);
}

TEST(Lifecycle, AWorkerThatDiesIsReplacedWithAFreshApplication) {
  settings s = settings::for_tests();
  s.workers = 1;
  // The only worker dies at once; its replacement comes a second later. The
  // request goes after the death: a connection handed to a worker that dies
  // before it runs is lost with it (a gap of the acceptor's, left for now).
  test_server srv(s, 1);
  while (srv.log->factory_calls == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const auto after = srv.exchange(get("/decrypt/2/ok") + "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_NE(after.find("view 2/ok"), std::string::npos) << harness::printable(after);
  EXPECT_EQ(srv.log->factory_calls, 2);
}

TEST(Lifecycle, AHandlerThatThrowsFailsItsRequestAlone) {
  settings s = settings::for_tests();
  s.workers = 1;
  test_server srv(s);
  auto other = srv.connect();
  ASSERT_TRUE(other.send("GET /decrypt/1/x HTTP/1.1\r\n"));
  const auto failed = srv.exchange(get("/decrypt/1/throw"));
  EXPECT_EQ(failed.substr(0, failed.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(failed.find("content-length: 0\r\n"), std::string::npos) << harness::printable(failed);
  EXPECT_NE(failed.find("connection: close\r\n"), std::string::npos) << harness::printable(failed);
  // The worker and its other connection go on.
  ASSERT_TRUE(other.send("Host: a\r\n\r\n"));
  const auto r = other.receive_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "view 1/x");
  EXPECT_EQ(srv.log->factory_calls, 1);
}

}  // namespace
}  // namespace tolvek::main::testing
