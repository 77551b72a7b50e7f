// The directory-inode record in memory: the directory inode holds one and saves it after every
// change; the caller holds that inode's lock (exclusively for DecodeToSelf and EncodeSelf, which
// changes feature_flags). The record owns its pattern.
//
// Record (little-endian, no padding outside strings; [x] only under feature flag x):
//   u8 type (4), u8 format (5 written; 3 and 4 read), u16 feature_flags,
//   [0x2] u32 nr_subdirs,
//   stat block in StatData format 0x100 | (0x8 ? 0x10) | (0x20 ? 0x1000):
//     [0x8: u32 stat flags, u32 mode, block counts when stat flags bit 0], the four times
//     (btime, atime, mtime, ctime; with nanoseconds under 0x20), u32 uid, u32 gid, [not 0x8: u32 mode]
//   [not 0x2] u32 nr_subdirs, u32 nr_subfiles, string eid, string peid, u32 owner_mds,
//   u32 parent_mds, stripe pattern block, [0x40] u64 project_id, u32 tiering_id,
//   u32 s3link_id (format 5; formats 3 and 4 may end with a lone u32 tiering_id).
// Strings: u32 length, bytes, NUL, zero padding to 4 from the length word. The writer always
// sets 0x2, 0x8, 0x20 and 0x40.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DiskMetaType.h"

class DiskDirInode {
 public:
  static constexpr uint16_t kFlagEarlySubdirs = 0x2;
  static constexpr uint16_t kFlagStatFlags = 0x8;
  static constexpr uint16_t kFlagMirror = 0x10;
  static constexpr uint16_t kFlagNano = 0x20;
  static constexpr uint16_t kFlagProjId = 0x40;
  static constexpr uint16_t kFlagS3Seek = 0x80;
  static constexpr uint16_t kFlagCasefold = 0x100;
  static constexpr uint16_t kIncompatFlags = 0xfe05;
  static constexpr uint16_t kWriteFlags = kFlagEarlySubdirs | kFlagStatFlags | kFlagNano | kFlagProjId;  // 0x6a
  static constexpr uint8_t kFormat = 5;

  // Writes a format-5 record. {OK, length} when it fitted, else {InternalError, 0} with the
  // needed and the given size and the call stack in the log.
  std::pair<OrvuErr, uint32_t> EncodeSelf(char* buf, unsigned len);
  // Reads a record of format 3, 4 or 5 into this object; path names the inode file in log lines,
  // patternFormat is the support_standby setting. Fields are changed as they are read.
  // `failed`, when given, names what made a refused record fail ("size", "type", "version",
  // "feature flags", "field").
  OrvuErr DecodeToSelf(const char* buf, unsigned len, std::string path, bool patternFormat,
                       const char** failed = nullptr);
  std::string ToStr() const;

  uint8_t type = static_cast<uint8_t>(DiskMetaType::kMetaDirInode);
  uint8_t fmt_ver = kFormat;  // format of the record last read
  uint16_t feature_flags = 0;
  StatData stat;
  uint32_t nr_subdirs = 0;
  uint32_t nr_subfiles = 0;
  std::string eid;
  std::string peid;
  uint32_t owner_mds = 0;
  uint32_t parent_mds = 0;
  std::unique_ptr<StripePattern> pattern;  // what new files inherit; null until set or read
  uint64_t project_id = 0;
  uint32_t tiering_id = 0;
  uint32_t s3link_id = 0;

 private:
  StatDataFormat StatFormat() const;
  void Write(Encoder& enc) const;
};
