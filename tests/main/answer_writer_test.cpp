#include "main/answer_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvek::server {
namespace {

/// Writes everything the writer gives, at most `step` bytes at a time, as a
/// socket taking that much per write would; returns the bytes in order and
/// checks the state after each write.
std::string drain(answer_writer& w, std::size_t step, std::size_t head_size) {
  std::string out;
  for (int writes = 0; w.current() != answer_writer::state::done; ++writes) {
    if (writes > 10000) {
      ADD_FAILURE() << "never done";
      break;
    }
    std::size_t n = 0;
    for (const auto& b : w.buffers()) {
      const std::size_t take = std::min(b.size(), step - n);
      out.append(static_cast<const char*>(b.data()), take);
      n += take;
    }
    const bool done = w.wrote(n);
    EXPECT_EQ(done, w.current() == answer_writer::state::done);
    EXPECT_EQ(w.current() == answer_writer::state::head, out.size() < head_size) << out.size() << " bytes out";
  }
  return out;
}

TEST(AnswerWriter, HeadThenBodyInAnyStepsExactlyOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n";
  const std::string body = "0123456";
  const struct {
    std::size_t step;
    bool send_body;
  } cases[] = {{1, true}, {3, true}, {head.size(), true}, {head.size() + 1, true}, {1000, true},
               {1, false}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("steps of " + std::to_string(c.step) + (c.send_body ? "" : ", no body"));
    answer_writer w;
    w.start(head, body, c.send_body);
    EXPECT_EQ(w.current(), answer_writer::state::head);
    EXPECT_EQ(drain(w, c.step, head.size()), c.send_body ? head + body : head);
    // Nothing is left to write once done.
    for (const auto& b : w.buffers()) EXPECT_EQ(b.size(), 0u);
  }
}

TEST(AnswerWriter, EmptyBodyIsDoneWithTheHeadAndReleaseFreesTheBody) {
  answer_writer w;
  w.start("HEAD\r\n\r\n", "", true);
  EXPECT_FALSE(w.wrote(3));
  EXPECT_TRUE(w.wrote(5));
  // A writer reused for the next answer starts over, head first.
  w.start("H2", std::string(1 << 20, 'b'), true);
  EXPECT_EQ(w.buffers()[0].size(), 2u);
  EXPECT_EQ(w.buffers()[1].size(), 1u << 20);
  w.release();
  EXPECT_EQ(w.current(), answer_writer::state::done);
  for (const auto& b : w.buffers()) EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace tolvek::server
