// Made-up stores for benchmarks and the store generator tool: records drawn from
// a seed, the same for the same seed on every machine, written by the store's
// own writer.
//
//   std::string text = store::sample_store(10'000, 7);   // 10 000 lines
//   auto last = store::sample_post(7, 9'999);            // the record of its last line
#pragma once

#include "store/post.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvek::store {

/// Record number `index` of the sample store for `seed`: a name of up to 24
/// characters (now and then with quotation marks, backslashes, control characters
/// or characters beyond ASCII), a Base64 `crypt` of 24 to 108 characters, a valid
/// date text and a uniform id. It does not depend on how many records are made.
[[nodiscard]] EncryptedPost sample_post(std::uint64_t seed, std::size_t index);

/// The lines of records 0 to posts - 1, about 150 bytes each.
[[nodiscard]] std::string sample_store(std::size_t posts, std::uint64_t seed);

}  // namespace tolvek::store
