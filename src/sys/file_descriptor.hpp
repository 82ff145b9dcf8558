// An open file descriptor that closes itself, and open(2) with its failure as a
// value.
//
//   auto fd = sys::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
//   if (!fd) return sys::os_error_text(fd.error());
//   ::read(fd->get(), buffer, size);       // closed when fd goes
//   if (fd->close() != 0) report(errno);   // or closed now, with the result
#pragma once

#include <sys/types.h>

#include <expected>
#include <utility>

namespace tolvek::sys {

class file_descriptor {
 public:
  file_descriptor() noexcept = default;
  /// Takes over `fd`; a negative value holds nothing.
  explicit file_descriptor(int fd) noexcept : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

  /// Closes now, for callers that report the result of close(2): 0, or -1 with
  /// errno set. Holds nothing afterwards, whatever the result.
  [[nodiscard]] int close() noexcept;

 private:
  void reset() noexcept;

  int fd_ = -1;
};

/// open(2), retried while a signal interrupts it; the errno value on failure.
[[nodiscard]] std::expected<file_descriptor, int> open_file(const char* path, int flags, mode_t mode = 0);

}  // namespace tolvek::sys
