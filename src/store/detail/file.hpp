// The store file on disk: opening it for a pass, reading it as a byte source,
// and appending one line to it. Plain blocking calls; every descriptor is closed
// before the call that opened it returns.
//
//   auto opened = detail::open_store(path);          // nothing when there is no file
//   if (opened && *opened) read_store(**opened, ...);
//   auto done = detail::append_to_file(line, path);
#pragma once

#include "store/detail/byte_source.hpp"
#include "store/types.hpp"
#include "sys/file_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::store::detail {

/// The store file as a byte source, read up to the size it had when it was
/// opened: lines appended while it is read are left for the next pass.
class file_source final : public byte_source {
 public:
  file_source(sys::file_descriptor fd, std::size_t size) : fd_(std::move(fd)), left_(size) {}

  std::expected<std::size_t, std::string> read(char* to, std::size_t room) override;
  [[nodiscard]] std::size_t remaining() const override { return left_; }
  /// By the rule of append_under_way.hpp, from the file's size and modification time now.
  [[nodiscard]] bool tail_may_be_under_way() const override;
  /// How many bytes were read so far.
  [[nodiscard]] std::size_t bytes_read() const { return read_; }
  /// Reads the `size` bytes at `offset` again, into `to`: false when the file
  /// ends before them, or the description of a read error.
  [[nodiscard]] std::expected<bool, std::string> read_at(char* to, std::size_t size, std::uint64_t offset) const;

 private:
  sys::file_descriptor fd_;
  std::size_t left_;
  std::size_t read_ = 0;
};

/// The file opened for reading; nothing when it does not exist.
[[nodiscard]] std::expected<std::optional<file_source>, store_error> open_store(const std::filesystem::path& path);

/// Appends `line` to the file in a single write in append mode, creating the file
/// (never its directory) with mode 0666 less the umask.
[[nodiscard]] std::expected<void, store_error> append_to_file(std::string_view line, const std::filesystem::path& path);

}  // namespace tolvek::store::detail
