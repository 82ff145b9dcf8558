/*
 * Checks read_file and the descriptor holder against real files in a fresh temp_dir. The ReadFile
 * tests compare contents or errno values, and the room reserved beyond the text. The
 * FileDescriptor test keeps the raw number and asks the kernel through is_open_fd, so it sees
 * whether a descriptor was really closed and not just what the holder says.
 */
#include "sys/file.hpp"

#include "sys/file_descriptor.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tolvek::sys {
namespace {

using tolvek::harness::temp_dir;

// F_GETFD changes nothing and fails on a number that is not open. Numbers are reused, so ask
// before anything else is opened.
bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReadFile, WholeRegularFilesAndTheirFailures) {
  temp_dir dir;
  const std::string big(300'000, 'x');
  dir.put("empty", "");
  // The length is given because the text holds a NUL, at which a plain literal would end.
  dir.put("text", std::string("a\0b\n", 4));
  dir.put("big", big);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  dir.put("plain", "x");

  struct {
    std::string name;
    std::expected<std::string, int> want;
  } const cases[] = {
      {"empty", ""},
      {"text", std::string("a\0b\n", 4)},
      {"big", big},
      {"missing", std::unexpected(ENOENT)},
      {"plain/under", std::unexpected(ENOTDIR)},
      {"folder", std::unexpected(EISDIR)},
      // No writer: a blocking open would wait for one for ever.
      {"fifo", std::unexpected(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing two std::expected covers both outcomes: a text never equals an error, even an
    // empty one.
    EXPECT_EQ(read_file(dir / c.name), c.want);
  }
}

TEST(ReadFile, ReservesTheSpareRoom) {
  temp_dir dir;
  dir.put("t", "<html>");
  const auto text = read_file(dir / "t", {.spare = 5000});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "<html>");
  // 6 bytes of text and 5000 spare make 5006.
  EXPECT_GE(text->capacity(), 5006u);
}

TEST(FileDescriptor, ClosesOnceWhenItGoes) {
  temp_dir dir;
  dir.put("f", "x");
  int raw = -1;
  {
    auto fd = open_file((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd);
    raw = fd->get();
    EXPECT_TRUE(is_open_fd(raw));
    // Moving hands the descriptor over; the old holder closes nothing.
    file_descriptor moved = std::move(*fd);
    EXPECT_FALSE(fd->is_open());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open_fd(raw));
  }
  EXPECT_FALSE(is_open_fd(raw));

  auto fd = open_file((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fd);
  raw = fd->get();
  // Assigning over an open descriptor closes the one it held.
  auto other = open_file((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(other);
  // Opened while raw was still open, so the two numbers differ and the checks below can tell them
  // apart.
  const int other_raw = other->get();
  *fd = std::move(*other);
  EXPECT_FALSE(is_open_fd(raw));
  EXPECT_EQ(fd->get(), other_raw);
  EXPECT_EQ(fd->close(), 0);
  EXPECT_FALSE(fd->is_open());
  EXPECT_FALSE(is_open_fd(other_raw));

  EXPECT_EQ(open_file((dir / "none").c_str(), O_RDONLY).error(), ENOENT);
}

}  // namespace
}  // namespace tolvek::sys
