// Static helpers over the local file system: whole positional writes, directory listing,
// truncation and time stamps relative to a directory descriptor, and the three extended
// attributes that describe an erasure-coded chunk file. They keep no state and own no
// descriptor they are given.
//
// Chunk EC attributes, each the raw little-endian integer:
//   "user.orvu.eof"         8 bytes, signed
//   "user.orvu.startindex"  4 bytes, unsigned
//   "user.orvu.blocksize"   8 bytes, signed
#pragma once

#include <time.h>

#include <list>
#include <string>
#include <utility>

class LocalFS {
 public:
  static constexpr const char* kEofXattr = "user.orvu.eof";
  static constexpr const char* kStartIndexXattr = "user.orvu.startindex";
  static constexpr const char* kBlockSizeXattr = "user.orvu.blocksize";
  static constexpr unsigned kEofLen = 8;
  static constexpr unsigned kStartIndexLen = 4;
  static constexpr unsigned kBlockSizeLen = 8;

  // Appends every name but "." and ".." (names is not cleared); true when read to the end.
  static bool ReadDir(std::string path, std::list<std::string>& names);
  // Writes all len bytes at offset, continuing after short writes: len or -errno.
  static long Write(int fd, const char* buf, unsigned long len, long offset);
  // 0 or the error number.
  static int Truncate(int fd, long length);
  // Opens rpath under dirfd write-only (never creating it) and truncates it: 0 or the error
  // number of the open or of the truncation.
  static int TruncateAt(int dirfd, const std::string& rpath, long length);
  // The system call's result (0, or -1 with errno).
  static int UtimensAt(int dirfd, const char* path, const timespec* times, int flags);

  // 0 or an error number; stops at the first attribute that cannot be read.
  static int LoadChunkEcInfo(int fd, long& eof, long& block_size, unsigned& start_index);
  // (0, "") or (error number, "user.orvu.eof").
  static std::pair<int, std::string> LoadChunkEcInfo(const std::string& path, long& eof, long& block_size,
                                                     unsigned& start_index);
  // True when all three were written; stops at the first failure, so the block size (and the
  // start index) may be written without the eof.
  static bool SaveChunkEcInfo(int fd, long eof, long block_size, unsigned start_index);
  static bool SaveChunkEcInfo(const std::string& path, long eof, long block_size, unsigned start_index);
};
