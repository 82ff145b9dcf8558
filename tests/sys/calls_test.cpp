#include "sys/calls.hpp"

#include "sys/file_descriptor.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::sys {
namespace {

using tolvek::harness::temp_dir;

void on_signal(int) {}

// Sends SIGUSR1 to the given threads every 50 µs until it goes, its handler
// installed without SA_RESTART, so that their blocking calls fail with EINTR
// rather than being restarted by the kernel.
class interrupter {
 public:
  explicit interrupter(std::vector<pthread_t> targets) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &before_);
    poker_ = std::thread([this, targets = std::move(targets)] {
      while (!stop_.load()) {
        for (const pthread_t t : targets) ::pthread_kill(t, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~interrupter() {
    stop_.store(true);
    poker_.join();
    ::sigaction(SIGUSR1, &before_, nullptr);
  }
  interrupter(const interrupter&) = delete;
  interrupter& operator=(const interrupter&) = delete;

 private:
  struct sigaction before_ {};
  std::atomic<bool> stop_{false};
  std::thread poker_;
};

TEST(Calls, ReadsAndWritesGoOnThroughInterruptionsAndShortWrites) {
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);

  // The pipe holds 64 KiB: the writer blocks, is interrupted and writes short;
  // the reader waits in read and is interrupted there.
  std::expected<void, int> written;
  std::atomic<bool> writer_ready{false};
  std::thread writer([&] {
    while (!writer_ready.load()) std::this_thread::yield();
    const std::string_view all = sent;
    written = write_all(pipe_ends[1], all.substr(0, all.size() / 2));
    // The reader waits meanwhile, and is interrupted while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (written) written = write_all(pipe_ends[1], all.substr(all.size() / 2));
    ::close(pipe_ends[1]);
  });
  std::string received;
  std::expected<std::size_t, int> got;
  {
    interrupter signals({writer.native_handle(), ::pthread_self()});
    writer_ready.store(true);
    char buffer[4096];
    for (;;) {
      got = read_some(pipe_ends[0], buffer, sizeof buffer);
      if (!got || *got == 0) break;
      received.append(buffer, *got);
      if (received.size() % (1 << 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(pipe_ends[0]);  // a reader that failed lets the writer fail too
    writer.join();
  }
  EXPECT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// open(2) of a FIFO waits for the other end; a signal meanwhile must not fail
// the open.
TEST(Calls, OpensWaitThroughInterruptions) {
  temp_dir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::expected<file_descriptor, int> reader;
  std::expected<void, int> written;
  std::thread writer;
  {
    interrupter signals({::pthread_self()});
    writer = std::thread([&] {
      // Late, so that the reader waits in open and is interrupted there.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto fd = open_file(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (!fd) {
        written = std::unexpected(fd.error());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      written = write_all(fd->get(), "through");
    });
    reader = open_file(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // A failed open leaves the writer waiting for a reader: this one lets it go.
  const file_descriptor rescue(reader ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_TRUE(written.has_value()) << written.error();
  char buffer[16];
  const auto got = read_some(reader->get(), buffer, sizeof buffer);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(std::string_view(buffer, *got), "through");
}

TEST(Calls, FailuresComeBackAsTheirErrno) {
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  EXPECT_EQ(write_all(pipe_ends[1], "x"), std::unexpected(EPIPE));
  ::close(pipe_ends[1]);

  char byte = 0;
  EXPECT_EQ(read_some(-1, &byte, 1), std::unexpected(EBADF));
  EXPECT_EQ(pread_some(pipe_ends[1], &byte, 1, 0), std::unexpected(EBADF));
  EXPECT_EQ(lock_exclusive(-1), std::unexpected(EBADF));
  EXPECT_EQ(truncate_to(-1, 0), std::unexpected(EBADF));
}

}  // namespace
}  // namespace tolvek::sys
