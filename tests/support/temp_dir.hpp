// A fresh directory under /tmp for one test, removed with everything in it.
// Header only: any test can use it, as a local or as a fixture's member.
//
//   harness::temp_dir dir;
//   dir.put("posts.json", "...");
//   EXPECT_EQ(dir.read("out.json"), "...");
#pragma once

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvek::harness {

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvek-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  void put(std::string_view name, std::string_view bytes) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
  }

  /// The file's bytes, or "<missing>" when there is no such file.
  [[nodiscard]] std::string read(std::string_view name) const {
    return harness::file_text(path_ / name).value_or("<missing>");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvek::harness
