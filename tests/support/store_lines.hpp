// Store lines as the service writes them, for tests that lay out a store.
// Header only; the test links tolvek_store.
//
//   put(harness::line_of({"Ann", "QUJD", "05/03/2024@14:07:09", 42}));
#pragma once

#include "store/post.hpp"

#include <string>

namespace tolvek::harness {

/// The line the service appends for `post`, line feed included.
[[nodiscard]] inline std::string line_of(const store::EncryptedPost& post) {
  std::string line;
  store::append_line(line, post);
  return line;
}

}  // namespace tolvek::harness
