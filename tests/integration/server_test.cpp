// The service binary as a client and an operator meet it: start-up, signals and
// exit statuses, the fixed timeouts, and the HTTP surface in raw bytes.
#include "integration/harness.hpp"
#include "main/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

namespace tolvek::harness {
namespace {

/// A service with the example templates, started.
class running : public ::testing::Test {
 protected:
  // The templates are in place before the service starts. The tests that ask for "/" count on
  // index.html to get a 200.
  void SetUp() override {
    svc_.write_file("Files/index.html", "<html><body>");
    svc_.write_file("Files/header.html", "<html><head></head><body>");
    auto started = svc_.start();
    ASSERT_TRUE(started) << started.error();
  }

  // A fatal ASSERT cannot be used here, because it returns without a value and this function has
  // to return a client.
  client connect() {
    auto c = client::connect();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  // Each test gets a process of its own, but all of them use the same fixed port, so these tests
  // cannot run side by side on one machine.
  service svc_;
};

TEST(Startup, PortAlreadyTakenEndsWithTheErrorLine) {
  // SOCK_CLOEXEC keeps the launched service from inheriting this socket, which would hold the port
  // open in the child as well.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // SO_REUSEADDR lets the bind succeed while connections of earlier tests on this port are still
  // in TIME_WAIT.
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service_port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // The listen is needed, not just the bind. Linux lets two sockets that both set SO_REUSEADDR
  // bind the same port as long as neither of them listens.
  ASSERT_EQ(::listen(holder, 16), 0);

  service svc;
  ASSERT_TRUE(svc.launch());
  // No signal is sent, so the process has to give up by itself within the 10 s.
  const auto end = svc.wait(10s);
  ::close(holder);
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 1);
  // 98 is EADDRINUSE on Linux. The whole of standard error is compared, so any further line fails
  // the test.
  EXPECT_EQ(end.stderr_text, "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n");
  EXPECT_EQ(end.stdout_text, "");
}

TEST(Startup, ArgumentsAreIgnored) {
  service_options options;
  // A program that read these would move to another port or print its help and end. The 404 below
  // comes over a connection opened without naming a port, which shows that neither happened.
  options.args = {"--port", "9090", "-h", "serve"};
  service svc(options);
  auto started = svc.start();
  ASSERT_TRUE(started) << started.error();
  auto c = client::connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(get("/nope")));
  const auto r = c->receive_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  const auto end = svc.stop(SIGTERM);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.stderr_text, "");
  EXPECT_EQ(end.stdout_text, "");
}

/// The most a listen backlog can be on this machine.
unsigned somaxconn() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  unsigned n = 0;
  // If the file cannot be read, 4096 stands in. It is above 1024, so the test then expects the
  // full backlog.
  return in >> n ? n : 4096;
}

TEST_F(running, ListensOnEveryIpv4InterfaceAloneWithABacklogOf1024) {
  // The lookup goes by process id, so listeners of other programs on the machine don't count.
  const auto mine = listeners_of(svc_.pid());
  ASSERT_EQ(mine.size(), 1u) << "IPv4 and IPv6 listeners: " << mine.size();
  EXPECT_EQ(mine[0].family, AF_INET) << "an IPv6 listener";
  EXPECT_EQ(mine[0].address, "0.0.0.0");
  EXPECT_EQ(mine[0].port, service_port);
  // The kernel silently cuts a backlog down to somaxconn: with a setting of 128 the service's 1024
  // shows up as 128.
  EXPECT_EQ(mine[0].backlog, std::min(1024u, somaxconn()));
}

TEST_F(running, Ipv6LoopbackFindsNoListener) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets on this machine";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is still zero here, so the bind takes any free port and fails only if the loopback
  // address itself cannot be used. This tells a machine without IPv6 from a service that doesn't
  // listen on it.
  if (::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(probe);
    GTEST_SKIP() << "no IPv6 loopback address on this machine";
  }
  addr.sin6_port = htons(service_port);
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is saved at once because the close that follows may overwrite it.
  const int error = errno;
  ::close(probe);
  ASSERT_NE(connected, 0) << "[::1]:8080 accepted a connection";
  // A refusal means that the address was reached and nothing listens there. Another error, such as
  // an unreachable network, would prove nothing about the service.
  EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

TEST(Signals, EveryStopSignalExitsWithZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    service svc;
    auto started = svc.start();
    ASSERT_TRUE(started) << started.error();
    const auto end = svc.stop(sig);
    EXPECT_FALSE(end.timed_out);
    // A signal that the service did not handle would end the process by that signal, and exited
    // would be false even though the process is gone.
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.stderr_text, "");
  }
}

TEST_F(running, TermLetsTheRequestUnderWayFinish) {
  auto c = connect();
  // The blank line that ends the head is left out, so the request stays open until the test sends
  // it.
  ASSERT_TRUE(c.send("GET /decrypt/12/pw HTTP/1.1\r\nHost: a\r\n"));
  // The signal must not overtake the request. Until the service has read these bytes, the
  // connection could count as idle and be dropped by the stop.
  ASSERT_TRUE(read_everything_sent(svc_.pid(), c)) << "the head never reached the service";
  ASSERT_TRUE(svc_.signal(SIGTERM));
  // The stop has begun once the listener is gone. A stop that did not wait for
  // the open request would end the process 300 ms later.
  ASSERT_TRUE(eventually([&] { return !svc_.listening(); }));
  // This check always uses its full second when it passes. That is well over the 300 ms and well
  // under the 5 s after which an unfinished head times out.
  EXPECT_FALSE(eventually([&] { return !svc_.running(); }, 1s)) << "the stop did not wait for the open request";
  ASSERT_TRUE(c.send("\r\n"));
  const auto r = c.receive_response();
  ASSERT_TRUE(r);
  // No post was ever made in this test, and the status is still 200: a missing post is reported in
  // the page, not in the status.
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->header("connection"), std::string("close"));
  EXPECT_TRUE(c.closed_by_peer(2s));
  const auto end = svc_.wait(5s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST_F(running, IntEndsPromptlyAndDropsConnections) {
  auto c = connect();
  // The same unfinished request that SIGTERM waits for must not hold up SIGINT.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_TRUE(read_everything_sent(svc_.pid(), c)) << "the head never reached the service";
  const auto start = steady::now();
  const auto end = svc_.stop(SIGINT, 5s);
  const auto took = since(start);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The controller's 300 ms pause, plus the process's own exit.
  EXPECT_GE(took, 290ms);
  // The bound lies far below the 5 s head timeout, so an exit that merely waited for the open
  // request to time out would fail here.
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(c.receive_until_close(1s), "");
  EXPECT_TRUE(c.peer_closed());
}

TEST_F(running, FixedTimeouts) {
  // The timed cases run side by side so that the suite waits 5 s once.
  struct outcome {
    millis after{};
    std::string bytes;
  };
  const auto silent_then = [](std::string first, std::string later) {
    // std::launch::async gives each case a thread of its own. Under the default policy a case
    // might not start until its get() and the waits would add up. The strings are moved into the
    // lambda because the thread outlives this call.
    return std::async(std::launch::async, [first = std::move(first), later = std::move(later)] {
      auto c = client::connect();
      // Zero milliseconds fails the lower bound below, so a case that could not be set up never
      // passes as a timeout.
      if (!c) return outcome{0ms, c.error()};
      if (!first.empty()) {
        c->send(first);
        if (!c->receive_response()) return outcome{0ms, "no answer to the first request"};
      }
      // The clock starts after the first answer, since the idle time counts from there and not
      // from the connect.
      const auto start = steady::now();
      c->send(later);
      // The 9 s lie above the upper bound of 6500 ms, so a service that never closes fails the
      // test on time instead of hanging it.
      auto bytes = c->receive_until_close(9s);
      return outcome{since(start), std::move(bytes)};
    });
  };
  // What first holds is sent and answered before the clock starts, and later is sent right after.
  // An empty string means that nothing is sent at that step.
  const struct {
    const char* what;
    std::string first;
    std::string later;
    bool answers_408;
  } cases[] = {
      {"nothing sent", "", "", true},
      {"first head never completed", "", "GET / HTTP/1.1\r\nHost: a\r\n", true},
      {"idle after an answer", get("/nope"), "", false},
      {"idle after an HTTP/1.0 keep-alive answer", get("/nope", "Connection: keep-alive\r\n", "HTTP/1.0"), "",
       false},
  };
  std::vector<std::future<outcome>> runs;
  // All cases must be started before the first get(), which blocks until its case has finished.
  for (const auto& c : cases) runs.push_back(silent_then(c.first, c.later));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const outcome o = runs[i].get();
    EXPECT_GE(o.after, 4800ms);
    EXPECT_LT(o.after, 6500ms);
    // A client still owed its first answer is told 408. After a completed answer a late message
    // could be taken for the reply to the next request, so the connection just closes.
    if (cases[i].answers_408) {
      const auto answers = all_responses(o.bytes);
      ASSERT_EQ(answers.size(), 1u) << printable(o.bytes);
      EXPECT_EQ(answers[0].status, 408u);
      EXPECT_EQ(answers[0].body, "");
      EXPECT_EQ(answers[0].header("connection"), std::string("close"));
    } else {
      EXPECT_EQ(o.bytes, "") << "closed without an answer";
    }
  }
}

// After an answer that closes its connection the service shuts its side and
// gives the client 1 s to end its own, then lets go, whatever the client does.
TEST_F(running, OrderlyCloseGivesTheClientOneSecond) {
  for (const bool chatty : {false, true}) {
    SCOPED_TRACE(chatty ? "a client that keeps sending" : "a silent client");
    auto c = connect();
    ASSERT_TRUE(c.send(get("/nope", "Connection: close\r\n")));
    ASSERT_TRUE(c.receive_response());
    const auto answered = steady::now();
    EXPECT_TRUE(c.closed_by_peer(500ms)) << "the service did not shut its side after the answer";
    // The service has shut its sending side but must still hold the connection, so the end of the
    // stream that the client sees is not yet the end on the service's side.
    ASSERT_TRUE(unread_by(svc_.pid(), c)) << "the service let go of the connection at once";
    int polls = 0;
    const bool let_go = eventually(
        [&] {
          // The chatty client sends on every twentieth poll, and for the silent one the counter is
          // never touched. The result is dropped because a send may fail once the service has let
          // go.
          if (chatty && ++polls % 20 == 0) (void)c.send("more bytes\r\n");
          return !unread_by(svc_.pid(), c);
        },
        3s);
    const auto held = since(answered);
    EXPECT_TRUE(let_go);
    // Both clients share the same bounds: bytes that keep arriving must not extend the second, and
    // silence must not shorten it.
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 2s);
  }
}

TEST_F(running, Http2PrefaceIsAMalformedRequest) {
  auto c = connect();
  // The length is given because the bytes contain NUL, where a plain literal would end. The
  // preface is 24 bytes and the empty SETTINGS frame 9, which makes 33.
  ASSERT_TRUE(c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33)));
  const auto bytes = c.receive_until_close(3s);
  EXPECT_TRUE(c.peer_closed());
  const auto answers = all_responses(bytes);
  // One answer only: the SM and the frame behind the first blank line must not be read as a second
  // request.
  ASSERT_EQ(answers.size(), 1u) << printable(bytes);
  EXPECT_EQ(answers[0].raw.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  EXPECT_EQ(answers[0].header_names(), (std::vector<std::string>{"content-length", "date", "connection"}));
  EXPECT_EQ(answers[0].body, "");
}

TEST_F(running, SmugglingShapesAreRefused) {
  // The full table runs in-process; here the binary shows the same refusals.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nname",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(printable(request));
    auto c = connect();
    // A complete GET follows each bad request. A service that guessed where the bad one ends would
    // go on to answer the GET, so a second answer would show that it did not stop at the refusal.
    ASSERT_TRUE(c.send(request + get("/")));
    const auto answers = all_responses(c.receive_until_close(3s));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400u);
  }
}

TEST_F(running, HeadLimits) {
  // The limits come from the service's own settings, so the test follows when they change.
  constexpr main::head_limits limits{};
  // With Host, the most fields a head may have.
  std::string fields;
  // Counting from 1 gives one field fewer than the limit and leaves room for Host. With a limit of
  // 4 this would build X-1 to X-3.
  for (std::size_t i = 1; i < limits.max_fields; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  // The last request has three fields, so it fails on size and not on count. Its 140000 bytes of
  // padding never reach a blank line, so the 431 must come before the head is complete.
  const struct {
    std::string request;
    unsigned status;
  } cases[] = {
      {get("/nope", fields), 404},
      {get("/nope", fields + "X-One-Too-Many: v\r\n"), 431},
      {"GET / HTTP/1.1\r\nX-Pad: " + std::string(50000, 'p') + "\r\nX-Pad: " + std::string(50000, 'p') +
           "\r\nX-Pad: " + std::string(40000, 'p'),
       431},
  };
  for (const auto& c : cases) {
    auto conn = connect();
    ASSERT_TRUE(conn.send(c.request));
    const auto r = conn.receive_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST_F(running, HeadOfTheIndexIsNotFound) {
  auto c = connect();
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const auto r = c.receive_response(5s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->header("content-length"), std::string("0"));
  EXPECT_EQ(r->count("content-type"), 0u);
  // The second request uses the same connection. Stray body bytes behind the HEAD answer would be
  // read as the start of this one and spoil its status line.
  ASSERT_TRUE(c.send(get("/")));
  const auto index = c.receive_response();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200u) << "nothing was left behind the HEAD answer";
}

TEST_F(running, Http10KeepAlive) {
  auto c = connect();
  // HTTP/1.0 closes after each answer unless the client asks otherwise, so the service has to
  // confirm the keep-alive in its own answer.
  ASSERT_TRUE(c.send(get("/", "Connection: keep-alive\r\n", "HTTP/1.0")));
  const auto first = c.receive_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(first->header_names(), (std::vector<std::string>{"content-length", "date", "connection"}));
  EXPECT_EQ(first->header("connection"), std::string("keep-alive"));
  // Without the field the old default applies again: the answer carries no connection field and
  // the service closes.
  ASSERT_TRUE(c.send(get("/nope", "", "HTTP/1.0")));
  const auto second = c.receive_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404u);
  EXPECT_EQ(second->count("connection"), 0u);
  EXPECT_TRUE(c.closed_by_peer(2s));
}

TEST_F(running, PipelinedAnswersKeepTheirOrder) {
  auto c = connect();
  // The four requests go out in one send and their answers differ in status or body, so a swap
  // would show. The bad id in the first must not end the connection, and the close in the last
  // lets the read below finish.
  ASSERT_TRUE(c.send(get("/decrypt/abc/x") + get("/") + get("/nope") + get("/decrypt/x/y", "Connection: close\r\n")));
  const auto answers = all_responses(c.receive_until_close());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].body, "can not parse \"abc\" to a u64");
  EXPECT_EQ(answers[1].status, 200u);
  EXPECT_EQ(answers[2].status, 404u);
  EXPECT_EQ(answers[2].body, "");
  EXPECT_EQ(answers[3].body, "can not parse \"x\" to a u64");
  EXPECT_EQ(answers[3].header("connection"), std::string("close"));
}

TEST_F(running, ExpectContinueForASubmission) {
  const std::string body = "name=n&content=hello";
  auto c = connect();
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: example.org\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Expect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  const auto interim = c.receive_response();
  ASSERT_TRUE(interim);
  // The body is held back until this arrives. A service that waited for the body first would leave
  // both sides waiting.
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(body));
  const auto r = c.receive_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The host in the link is the one from the request's Host field, not the address the client
  // connected to.
  EXPECT_NE(r->body.find("Post saved <a href=\"http://example.org/decrypt/"), std::string::npos) << r->body;
  // The store is read right after the answer, so the post must be in the file before the service
  // reports it as saved.
  EXPECT_NE(svc_.read_file("Files/posts.json"), "");
}

}  // namespace
}  // namespace tolvek::harness
