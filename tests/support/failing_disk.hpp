// A file system on a disk whose writes fail from some point on while its reads
// go on: an ext4 on a loop device over a memory file, which fail_writes() seals
// against writes (root only). A page whose writing back fails then is left
// clean in the page cache, the only copy of its bytes, and the disk still reads
// the older ones. The mount lives in a mount namespace of the process's own
// (taken by the constructor: the process must have no other thread yet), gone
// with the process however it ends, and the loop device clears itself after
// it. Header only.
//
//   harness::failing_disk disk(dir / "disk");
//   if (!disk.ready()) GTEST_SKIP() << disk.why_not();
//   ... write files under dir / "disk", harness::write_back(file) ...
//   ASSERT_TRUE(disk.fail_writes());
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tolvek::harness {

class failing_disk {
 public:
  /// Mounts the disk at `at`, which it creates; ready() says whether it did.
  explicit failing_disk(std::filesystem::path at) : at_(std::move(at)) {
    if (::geteuid() != 0) {
      why_not_ = "mounting a file system is for root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    disk_ = ::memfd_create("disk", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (disk_ < 0 || ::ftruncate(disk_, 64 << 20) != 0) {
      why_not_ = std::string("no memory file: ") + std::strerror(errno);
      return;
    }
    const std::string image = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(disk_);
    const std::string mkfs = "mkfs.ext4 -q -b 4096 -e continue -O ^has_journal -E lazy_itable_init=0,nodiscard ";
    if (std::system((mkfs + image + " >/dev/null 2>&1").c_str()) != 0) {
      why_not_ = "cannot make an ext4 (mkfs.ext4)";
      return;
    }
    const std::string device = attach_loop();
    if (device.empty()) {
      why_not_ = std::string("no loop device: ") + std::strerror(errno);
      return;
    }
    std::filesystem::create_directories(at_);
    if (::mount(device.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) {
      why_not_ = std::string("cannot mount the loop device: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  failing_disk(const failing_disk&) = delete;
  failing_disk& operator=(const failing_disk&) = delete;
  ~failing_disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (loop_ >= 0) ::close(loop_);
    if (disk_ >= 0) ::close(disk_);
  }

  [[nodiscard]] bool ready() const { return mounted_; }
  [[nodiscard]] const std::string& why_not() const { return why_not_; }

  /// Every later write of the disk fails; false (errno says why) where the
  /// seal was refused.
  [[nodiscard]] bool fail_writes() const { return ::fcntl(disk_, F_ADD_SEALS, F_SEAL_WRITE) == 0; }

 private:
  // A free loop device over the memory file, set to clear itself once unused.
  std::string attach_loop() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      if (control < 0) return {};
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      ::close(control);
      if (n < 0) return {};
      const std::string device = "/dev/loop" + std::to_string(n);
      loop_ = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop_ >= 0 && ::ioctl(loop_, LOOP_SET_FD, disk_) == 0) {
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ::ioctl(loop_, LOOP_SET_STATUS64, &info);
        return device;
      }
      if (loop_ >= 0) ::close(loop_);
      loop_ = -1;  // taken meanwhile: another one
    }
    return {};
  }

  std::filesystem::path at_;
  std::string why_not_;
  int disk_ = -1, loop_ = -1;
  bool mounted_ = false;
};

/// Has the file system of `file` write back what it holds; false where that
/// failed. The fsync takes a failure as reported, as the store tool's would:
/// the kernel then tells no later reader of it, and only the bytes show what
/// the disk holds.
[[nodiscard]] inline bool write_back(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::syncfs(fd) == 0;
  const bool done = ::fsync(fd) == 0 && synced;
  ::close(fd);
  return done;
}

}  // namespace tolvek::harness
