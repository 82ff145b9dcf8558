// The line written in pieces around a crypt text that needs no escape is the
// line append_line writes for the same record, and append_post_line stores a
// line exactly as it is given.
#include "store/post.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvek::store {
namespace {

using namespace std::string_literals;

TEST(LinePieces, AddUpToTheLineOfTheRecord) {
  // The cases run from all fields empty to a name with quotes, a backslash and control bytes, then
  // multi-byte UTF-8 ending in a NUL, with ids at 0 and UINT64_MAX.
  const EncryptedPost cases[] = {
      {"", "", "", 0},
      {"Ann", "QUJD", "05/03/2024@14:07:09", 42},
      {"a\"b\\c\nd\te\x1b/\x7f", "ab+/cd==", "05/03/2024@14:07:09", UINT64_MAX},
      {"\xc3\xa9\xf0\x9f\x98\x80"s + '\0', std::string(5000, 'Q') + "+/==", "31/12/9999@23:59:59", 1},
  };
  for (const auto& post : cases) {
    SCOPED_TRACE(post.name);
    // Both strings start with the same text, so a writer that replaced its buffer where the other
    // appended would make them differ.
    std::string whole = "kept";
    append_line(whole, post);
    std::string pieces = "kept";
    append_line_start(pieces, post.name);
    // The crypt goes in raw, which matches only because no case's crypt holds a quote, backslash
    // or control byte.
    pieces += post.crypt;
    append_line_end(pieces, post.date, post.id);
    EXPECT_EQ(pieces, whole);
  }
}

TEST(LinePieces, AppendPostLineStoresTheLineAsGiven) {
  const auto dir = std::filesystem::temp_directory_path() / ("line-pieces-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "posts.json";
  std::string first;
  append_line(first, EncryptedPost{"Ann", "QUJD", "05/03/2024@14:07:09", 42});
  std::string second;
  append_line(second, EncryptedPost{"Bob", "", "06/03/2024@14:07:09", 0});
  // The first call has to create the file and the second has to add to it without touching the
  // first line.
  ASSERT_TRUE(append_post_line(first, file));
  ASSERT_TRUE(append_post_line(second, file));
  // Sizing the buffer from the file means a stray extra byte also fails the comparison.
  std::string text(std::filesystem::file_size(file), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(in.good());
  EXPECT_EQ(text, first + second);

  // A missing parent directory is reported as ENOENT, not created.
  const auto missing = append_post_line(first, dir / "absent" / "posts.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvek::store
