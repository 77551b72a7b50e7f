#include "common/toolkit/LocalFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/toolkit/Log.h"

namespace {

void PutLe(uint64_t v, char* out, unsigned len) {
  for (unsigned i = 0; i < len; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

uint64_t GetLe(const char* in, unsigned len) {
  uint64_t v = 0;
  for (unsigned i = 0; i < len; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// The file is named by descriptor or by path; each call goes to the matching system call.
struct Target {
  int fd = -1;
  const char* path = nullptr;

  ssize_t Get(const char* name, char* buf, size_t len) const {
    return path ? getxattr(path, name, buf, len) : fgetxattr(fd, name, buf, len);
  }
  int Set(const char* name, const char* buf, size_t len) const {
    return path ? setxattr(path, name, buf, len, 0) : fsetxattr(fd, name, buf, len, 0);
  }
};

int LoadEc(const Target& t, long& eof, long& block_size, unsigned& start_index) {
  char eofBuf[LocalFS::kEofLen];
  char indexBuf[LocalFS::kStartIndexLen];
  char sizeBuf[LocalFS::kBlockSizeLen];
  // A value longer than its buffer fails with ERANGE.
  if (t.Get(LocalFS::kEofXattr, eofBuf, sizeof(eofBuf)) <= 0) return errno;
  if (t.Get(LocalFS::kStartIndexXattr, indexBuf, sizeof(indexBuf)) <= 0) return errno;
  if (t.Get(LocalFS::kBlockSizeXattr, sizeBuf, sizeof(sizeBuf)) <= 0) return errno;
  eof = static_cast<long>(GetLe(eofBuf, sizeof(eofBuf)));
  start_index = static_cast<unsigned>(GetLe(indexBuf, sizeof(indexBuf)));
  block_size = static_cast<long>(GetLe(sizeBuf, sizeof(sizeBuf)));
  return 0;
}

bool SaveEc(const Target& t, long eof, long block_size, unsigned start_index) {
  char eofBuf[LocalFS::kEofLen];
  char indexBuf[LocalFS::kStartIndexLen];
  char sizeBuf[LocalFS::kBlockSizeLen];
  PutLe(static_cast<uint64_t>(eof), eofBuf, sizeof(eofBuf));
  PutLe(start_index, indexBuf, sizeof(indexBuf));
  PutLe(static_cast<uint64_t>(block_size), sizeBuf, sizeof(sizeBuf));
  return t.Set(LocalFS::kBlockSizeXattr, sizeBuf, sizeof(sizeBuf)) == 0 &&
         t.Set(LocalFS::kStartIndexXattr, indexBuf, sizeof(indexBuf)) == 0 &&
         t.Set(LocalFS::kEofXattr, eofBuf, sizeof(eofBuf)) == 0;
}

}  // namespace

bool LocalFS::ReadDir(std::string path, std::list<std::string>& names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to opendir {} err={}", path, strerror(errno));
    return false;
  }
  bool ok = true;
  while (true) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to readdir {} err={}", path, strerror(errno));
        ok = false;
      }
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  closedir(dir);
  return ok;
}

long LocalFS::Write(int fd, const char* buf, unsigned long len, long offset) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned long done = 0;
  do {
    ssize_t n = pwrite(fd, buf + done, len - done, offset + static_cast<long>(done));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EINVAL) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "direct write with unaligned io done={} left={}", done, len - done);
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to write done={} left={} err={}", done, len - done, err);
      }
      return -err;
    }
    // No progress on a non-empty write would loop for ever.
    if (n == 0 && len != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to write done={} left={} err={}", done, len - done, EIO);
      return -EIO;
    }
    done += static_cast<unsigned long>(n);
  } while (done < len);
  struct timespec end {};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long usedMs = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  if (usedMs > 1000) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Write used={}ms bytes={}", usedMs, len);
  return static_cast<long>(len);
}

int LocalFS::Truncate(int fd, long length) { return ftruncate(fd, length) == 0 ? 0 : errno; }

int LocalFS::TruncateAt(int dirfd, const std::string& rpath, long length) {
  int fd = openat(dirfd, rpath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ftruncate(fd, length) == 0 ? 0 : errno;
  if (close(fd) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to close dirfd={} rpath={} err={}", dirfd, rpath, errno);
  }
  return result;
}

int LocalFS::UtimensAt(int dirfd, const char* path, const timespec* times, int flags) {
  return utimensat(dirfd, path, times, flags);
}

int LocalFS::LoadChunkEcInfo(int fd, long& eof, long& block_size, unsigned& start_index) {
  return LoadEc(Target{fd, nullptr}, eof, block_size, start_index);
}

std::pair<int, std::string> LocalFS::LoadChunkEcInfo(const std::string& path, long& eof, long& block_size,
                                                     unsigned& start_index) {
  const int err = LoadEc(Target{-1, path.c_str()}, eof, block_size, start_index);
  if (err == 0) return {0, std::string()};
  return {err, kEofXattr};
}

bool LocalFS::SaveChunkEcInfo(int fd, long eof, long block_size, unsigned start_index) {
  return SaveEc(Target{fd, nullptr}, eof, block_size, start_index);
}

bool LocalFS::SaveChunkEcInfo(const std::string& path, long eof, long block_size, unsigned start_index) {
  return SaveEc(Target{-1, path.c_str()}, eof, block_size, start_index);
}
