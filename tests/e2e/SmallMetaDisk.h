// A metadata directory on a small file system of its own, for the tests of a server whose disk
// runs full: the disk is made and mounted in the test's private mount namespace, filled by a file
// of the test's own and given back in parts or whole. Only inside scripts/netns-run (root).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// A metadata directory on a file system of its own: an ext4 image on a loop device (a tmpfs of
// the same size where loop devices are missing), mounted over the laid-out directory in the
// test's private mount namespace.
class SmallMetaDisk {
 public:
  SmallMetaDisk() = default;
  SmallMetaDisk(const SmallMetaDisk&) = delete;
  SmallMetaDisk& operator=(const SmallMetaDisk&) = delete;
  ~SmallMetaDisk() { Unmount(); }

  // Moves meta's contents onto a fresh file system of `bytes`; an error text, or empty. A tree
  // with every hash directory made needs more inodes than a small ext4 has: `tmpfs` takes one.
  std::string MountOver(const std::string& meta, uint64_t bytes, bool tmpfs = false) {
    mount_ = meta;
    image_ = meta + ".img";
    const std::string laid = meta + ".laid";
    std::error_code ec;
    std::filesystem::rename(meta, laid, ec);
    if (ec) return "cannot move " + meta + ": " + ec.message();
    std::filesystem::create_directory(meta, ec);
    if (ec) return "cannot make " + meta + ": " + ec.message();
    const int fd = open(image_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return "cannot make " + image_;
    const std::string mkfs = "mkfs.ext4 -q -F -m 0 " + image_ + " >/dev/null 2>&1";
    const std::string loop = "mount -o loop " + image_ + " " + meta + " >/dev/null 2>&1";
    if (tmpfs || std::system(mkfs.c_str()) != 0 || std::system(loop.c_str()) != 0) {
      const std::string size = "size=" + std::to_string(bytes);
      if (mount("tmpfs", meta.c_str(), "tmpfs", 0, size.c_str()) != 0) return "cannot mount a file system on " + meta;
    }
    mounted_ = true;
    const std::string copy = "cp -a " + laid + "/. " + meta + "/";
    if (std::system(copy.c_str()) != 0) return "cannot copy " + laid;
    std::filesystem::remove_all(laid, ec);
    return "";
  }

  void Unmount() {
    if (!mounted_) return;
    (void)umount2(mount_.c_str(), MNT_DETACH);
    mounted_ = false;
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }

  int64_t Free() const {
    struct statvfs st;
    if (statvfs(mount_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  // Writes one file until the file system has no block left; false when it did not run full.
  bool Fill() {
    const std::string path = mount_ + "/filler";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 'f');
    bool full = false;
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
      // Bounded: the disk holds 256 MB at most.
      for (int i = 0; i < 1 << 18; ++i) {
        const ssize_t n = write(fd, chunk.data(), size);
        if (n < 0 && errno == ENOSPC) {
          full = true;
          break;
        }
        if (n <= 0) break;
      }
    }
    (void)fsync(fd);
    close(fd);
    return full;
  }

  // Writes the filler until at most `leave` bytes are free; false when it could not.
  bool FillTo(int64_t leave) {
    const std::string path = mount_ + "/filler";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(64 << 10, 'f');
    // Bounded: the disk holds 256 MB at most.
    for (int i = 0; i < 1 << 13 && Free() > leave; ++i) {
      if (write(fd, chunk.data(), chunk.size()) <= 0) break;
      if (i % 64 == 63) (void)fsync(fd);
    }
    (void)fsync(fd);
    close(fd);
    return Free() <= leave;
  }

  // Gives back the filler's last `bytes` (all of it when it is smaller) and commits the journal,
  // so the blocks count as free at once; false when there was no filler to shrink.
  bool Shrink(int64_t bytes) {
    const std::string path = mount_ + "/filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool sized = fstat(fd, &st) == 0;
    const bool cut = sized && ftruncate(fd, std::max<off_t>(0, st.st_size - static_cast<off_t>(bytes))) == 0;
    // ext4 hands freed blocks back only once the transaction that freed them commits.
    (void)syncfs(fd);
    close(fd);
    return cut;
  }

  bool FreeFiller() { return unlink((mount_ + "/filler").c_str()) == 0; }

 private:
  std::string mount_;
  std::string image_;
  bool mounted_ = false;
};

}  // namespace e2e
