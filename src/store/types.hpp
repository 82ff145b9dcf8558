// The words that every part of the store and its callers share: where the file
// is, what a failed reading or append says, and what a whole reading gives.
//
//   std::expected<store::all_posts, store::store_error> all = ...;
//   if (!all) report(all.error().description);
#pragma once

#include "store/post.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvek::store {

inline const std::filesystem::path default_store_path = "./Files/posts.json";

struct store_error {
  /// For the operator: the system's message and "(os error N)", or the line
  /// number and the fault. Never holds a line's contents.
  std::string description;
  /// 1-based number of the bad line, 0 when the failure is not about a line.
  std::size_t line = 0;
  /// The file could not be opened because the process or the system had no
  /// file descriptor left: nothing is known about the store itself.
  bool out_of_descriptors = false;
};

struct all_posts {
  std::vector<EncryptedPost> records;  ///< in file order, oldest first
  std::string table;                   ///< the latest-posts HTML fragment
};

}  // namespace tolvek::store
