/*
 * Runs read_template() over files of many kinds in a temporary directory and checks that valid
 * UTF-8 comes back whole, also through a symlink, while the other entries give an empty string.
 * Each file is read twice, the second time with spare room asked for.
 */
#include "pages/html.hpp"

#include "fixture.hpp"

#include <sys/stat.h>

namespace tolvek::pages {
namespace {

namespace fs = std::filesystem;
using testing::files_dir;

using read_template_test = files_dir;

TEST_F(read_template_test, reads_whole_utf8_files_and_gives_empty_text_otherwise) {
  const std::string big(100000, 'x');
  put("plain.html", "<!DOCTYPE html>\n<body>\n");
  put("utf8.html", "<p>\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</p>");
  put("empty.html", "");
  put("big.html", big);
  // The three invalid texts fail differently: a lead byte with nothing after it, a three-byte
  // sequence cut after two, and an encoded surrogate, U+D800, which UTF-8 forbids.
  put("latin1.html", "caf\xE9");
  put("truncated.html", "ok \xE2\x82");
  put("surrogate.html", "\xED\xA0\x80");
  fs::create_directory(files_ / "dir.html");
  fs::create_symlink(files_ / "plain.html", files_ / "link.html");
  ASSERT_EQ(::mkfifo((files_ / "fifo.html").c_str(), 0600), 0);

  struct row {
    std::string_view file;
    std::string expected;
  };
  const row rows[] = {
      {"plain.html", "<!DOCTYPE html>\n<body>\n"},
      {"utf8.html", "<p>\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</p>"},
      {"empty.html", ""},
      {"big.html", big},
      {"link.html", "<!DOCTYPE html>\n<body>\n"},
      {"missing.html", ""},
      {"latin1.html", ""},
      {"truncated.html", ""},
      {"surrogate.html", ""},
      {"dir.html", ""},
      // A FIFO must neither block the worker nor count as a template.
      {"fifo.html", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(read_template(files_ / r.file), r.expected);
    const std::string with_room = read_template(files_ / r.file, 500);
    EXPECT_EQ(with_room, r.expected);
    // The room must be there for empty results too: a missing file still gives a capacity of at
    // least 500.
    EXPECT_GE(with_room.capacity(), r.expected.size() + 500);
  }
}

}  // namespace
}  // namespace tolvek::pages
