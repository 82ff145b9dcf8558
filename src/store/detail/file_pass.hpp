// The one way a reading of the store file goes: open it, make one pass over it
// with a visitor, and turn what stopped the pass into a store_error. Memory
// that runs out on the way (a table of millions of rows, the records of a store
// of gigabytes) fails the pass like any other fault.
//
//   detail::table_collector out;
//   auto file = detail::pass_file(path, out);     // the open file, nothing when there is none
//   if (!file) return std::unexpected(file.error());
#pragma once

#include "store/detail/file.hpp"
#include "store/detail/pass_faults.hpp"
#include "store/detail/store_pass.hpp"
#include "store/types.hpp"

#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

namespace tolvek::store::detail {

/// The store_error that a pass's fault becomes.
[[nodiscard]] store_error pass_error(const pass_fault& fault);

/// The store_error of memory that ran out.
[[nodiscard]] store_error out_of_memory();

/// The store pass of `visit` over the open file.
template <pass_visitor Visit>
[[nodiscard]] std::expected<void, store_error> pass_over(file_source& source, Visit& visit) {
  try {
    line_reader reader;
    auto done = read_store(source, default_block_size, reader, read_path::fast_when_possible, visit);
    if (!done) {
      return std::unexpected(pass_error(done.error()));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  return {};
}

/// The same pass over the file at `path`: the file, still open for what the
/// caller reads of it again, or nothing when there is no file (the empty
/// store, of which `visit` sees nothing).
template <pass_visitor Visit>
[[nodiscard]] std::expected<std::optional<file_source>, store_error> pass_file(const std::filesystem::path& path,
                                                                               Visit& visit) {
  auto opened = open_store(path);
  if (opened && *opened) {
    if (auto done = pass_over(**opened, visit); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return opened;
}

}  // namespace tolvek::store::detail
