// Codec of the dentry and file-inode records: the record of a directory's dentry, of a file's
// dentry (with its inode when inlined) and of a file inode stored on its own. Built on the stack
// around the objects it works on; it keeps references to them, which must outlive it, and holds
// no state beyond one call. The caller holds the lock of the dentry or inode it codes.
//
// Writers always write the newest format (4 for a directory dentry, 10 otherwise); readers also
// take the older formats 3 (directory) and 7 to 9 (file) and fill what those lack. A decode
// changes the fields in place step by step, so a record that fails part-way leaves the fields
// read before the failure changed.
//
// Record head, 8 bytes for every kind:
//   0 u8 kind (DiskMetaType: 2 with a directory's format, 1 or 3 with a file's)
//   1 u8 format   2 u16 dentry feature flags (written with 0x10)
//   4 u8 entry type   5..7 zero, not checked
// Directory dentry body: string eid, u32 owner (u16 in format 3 without flag 0x10),
//   u32 s3link_id (format 4).
// File body (format 10; [x] only under inode flag x):
//   u32 inode flags, u32 zero, stat block (StatData format 0x1010), [0x20] u32 orig_parent_uid,
//   [0x10] string orig_peid, string eid, stripe pattern block, u64 version, u32 tiering_layer,
//   [0x200] u64 project_id, u32 tiering_id, u32 s3link_id, u64 hot_size, string s3_key,
//   string etag, u64 s3_size, u32 owner, u8 is_rof, map 1, map 2 (each u32 count, count pairs of
//   u32 key, u32 value).
// Format 7 ends after tiering_id, 8 after s3_key, 9 after etag; a format-10 record may end
// after is_rof. Strings: u32 length, bytes, NUL, zero padding to 4 from the length word.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/DiskMetaType.h"

class Decoder;
class Encoder;

// The fields of a dentry that its record stores.
struct DiskDentry {
  // Dentry feature flags; readers refuse any bit outside kSupportedFlags.
  static constexpr uint16_t kFlagInlined = 0x1;        // the file inode is inlined ("i")
  static constexpr uint16_t kFlagMirrored = 0x8;       // buddy-mirrored ("m")
  static constexpr uint16_t kFlagOwner32 = 0x10;       // owner stored as 32 bits; every writer sets it
  static constexpr uint16_t kFlagPendingUnlink = 0x200;
  static constexpr uint16_t kSupportedFlags = 0x29f;

  std::string eid;
  DirEntryType entry_type = DirEntryType::kInvalid;
  uint32_t owner_node_id = 0;  // the owning server, or its mirror group when mirrored
  uint16_t feature_flags = 0;
  uint32_t s3link_id = 0;  // stored only in directory dentries
  bool is_rof = false;     // the inode record lives in the renamed-open-file area
};

struct DentryDecodeResult {
  uint8_t kind = 0;
  uint8_t format = 0;
  uint32_t length = 0;  // bytes consumed
  OrvuErr err = OrvuErr::InternalError;
  // What made a refused record fail, for its log line: "size", "feature flags", "kind" (not the
  // kind its format carries), "version", "field" (a field cut short or empty); null when it
  // decoded.
  const char* failed = "field";
};

class DiskDentryAndFileInode {
 public:
  using FlagsMap = std::map<uint32_t, uint32_t>;

  static constexpr uint8_t kDirDentryFormat = 4;
  static constexpr uint8_t kFileFormat = 10;
  static constexpr uint32_t kHeadLen = 8;
  static constexpr const char* kEtagInvalid = "ETAG_INVALID";

  // grantedMap and sharedMap (the inode's share-access counts) may be null: then two empty maps
  // are written and the stored ones are read past. mirrorGroupId and localNodeId give the owner
  // of a file record that carries none; patternFormat is the support_standby setting.
  DiskDentryAndFileInode(DiskDentry& dentry, DiskFileInode& inode, FlagsMap* grantedMap, FlagsMap* sharedMap,
                         uint32_t mirrorGroupId, uint32_t localNodeId, StripePatternFormat patternFormat)
      : dentry_(dentry),
        inode_(inode),
        granted_map_(grantedMap),
        shared_map_(sharedMap),
        mirror_group_id_(mirrorGroupId),
        local_node_id_(localNodeId),
        pattern_format_(patternFormat) {}
  DiskDentryAndFileInode(const DiskDentryAndFileInode&) = delete;
  DiskDentryAndFileInode& operator=(const DiskDentryAndFileInode&) = delete;

  static constexpr uint32_t SupportedDentryFeatureFlags() { return DiskDentry::kSupportedFlags; }
  static constexpr uint32_t SupportedDentryV5FileInodeFeatureFlags() { return DiskFileInode::kSupportedFlags; }
  static constexpr bool CheckFeatureFlagsCompat(uint32_t used, uint32_t supported) { return (used & ~supported) == 0; }

  // The entry type that the file type bits of a mode give (kInvalid when they name none).
  static DirEntryType EntryTypeFromMode(uint32_t mode);

  // A directory dentry for a directory entry, else a file dentry. {OK, length} when the record
  // fitted, else {InternalError, 0}; there is no measuring mode.
  std::pair<OrvuErr, uint32_t> EncodeDentry(char* buf, unsigned len);
  // Sets an unset entry type from the mode first; a file dentry when the inode is inlined, else
  // a file-inode record.
  std::pair<OrvuErr, uint32_t> EncodeFileInode(char* buf, unsigned len);
  std::pair<OrvuErr, uint32_t> EncodeTypedDentry(DiskMetaType kind, char* buf, unsigned len);

  // Reads any record of the kinds above.
  DentryDecodeResult DecodeDentry(const char* buf, unsigned len);
  std::pair<OrvuErr, uint32_t> DecodeFileInode(const char* buf, unsigned len);

 private:
  void EncodeFileBody(Encoder& enc) const;
  // Reads a file body of format 7 to 10 up to the end of that format; failures show in dec.
  void DecodeV7ForFile(Decoder& dec, uint8_t format);
  static void DecodeFlagsMap(Decoder& dec, FlagsMap& map);

  DiskDentry& dentry_;
  DiskFileInode& inode_;
  FlagsMap* granted_map_;
  FlagsMap* shared_map_;
  uint32_t mirror_group_id_;
  uint32_t local_node_id_;
  StripePatternFormat pattern_format_;
};
