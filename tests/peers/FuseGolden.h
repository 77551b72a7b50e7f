// The records the FUSE test mount (fusemount/TestFuseMountMain.cpp) answers to the client-mount
// ioctls, shared by the mount and the tests that check what the server's ioctl toolkit makes of
// them. Ids that fill their whole 27-byte field are sent without a NUL on purpose.
#pragma once

#include <cstdint>
#include <string>

namespace testpeers::fusegolden {

// 256 characters, no NUL in the record.
inline std::string MountId() {
  std::string id = "mount-";
  while (id.size() < 256) id += static_cast<char>('a' + id.size() % 26);
  return id;
}

inline constexpr char kCfgFile[] = "/etc/orvu/orvu-client.conf";
inline constexpr char kRuntimeCfgFile[] = "/run/orvu/orvu-client-runtime.conf";
inline constexpr char kMagic[] = "_OrVU_";
inline constexpr char kWrongMagic[] = "_OrVX_";

inline constexpr uint32_t kPatternType = 1;
inline constexpr uint32_t kChunkSize = 524288;
inline constexpr uint16_t kNumTargets = 4;

// Entry of the mount's root directory: both ids fill all 27 bytes, and the two unused bytes after
// them are not zero, so a reader that runs past a field picks up the next one.
inline constexpr uint32_t kRootOwner = 3;
inline constexpr char kRootParentId[] = "0123456789ABCDEFGHIJKLMNOPQ";
inline constexpr char kRootEntryId[] = "abcdefghijklmnopqrstuvwxyz!";
inline constexpr uint32_t kRootType = 1;
inline constexpr uint32_t kRootFlags = 2;

// A regular file in the root with short ids.
inline constexpr char kFileName[] = "file";
inline constexpr uint32_t kFileOwner = 5;
inline constexpr char kFileParentId[] = "root";
inline constexpr char kFileEntryId[] = "1-ABC-5";
inline constexpr uint32_t kFileType = 2;

// A file whose mount answers the wrong magic.
inline constexpr char kWrongMagicName[] = "wrong-magic";

// The inode-id request knows one entry id; any other gets ENOENT, and an id field without a NUL
// gets EINVAL.
inline constexpr char kKnownEntryId[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr uint64_t kKnownInodeId = 0x123456789ABCull;

// The stripe-target answer: word 0 the index the caller sent, word 1 kOsdIdBase + index, word 2
// 1 when the caller's record was cleared apart from the index, else 0.
inline constexpr uint32_t kOsdIdBase = 1000;

// A file made with stripe hints answers them as its stripe info (pattern, chunk size, targets).

}  // namespace testpeers::fusegolden
