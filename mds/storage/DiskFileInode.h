// The file-inode record in memory, as a file inode holds it and as the dentry and file-inode
// records store it (DiskDentryAndFileInode writes and reads it). A plain value: a copy shares
// the stripe pattern and copies everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/net/message/StatData.h"

class StripePattern;

struct DiskFileInode {
  // Inode feature flags; readers refuse any bit outside kSupportedFlags.
  static constexpr uint32_t kFlagMirrored = 0x8;      // owner is the local mirror group id
  static constexpr uint32_t kFlagOrigPeid = 0x10;     // orig_peid is stored
  static constexpr uint32_t kFlagOrigUid = 0x20;      // orig_parent_uid is stored
  static constexpr uint32_t kFlagTierAttr = 0x40;     // set-attribute on layer 2; carried unchanged
  static constexpr uint32_t kFlagS3Seek = 0x80;
  static constexpr uint32_t kFlagProjectId = 0x200;   // project_id is stored
  static constexpr uint32_t kSupportedFlags = 0x3f9;
  static constexpr uint32_t kDefaultTieringLayer = 1;

  // A record without an entry id; it starts with kFlagProjectId set.
  DiskFileInode() : feature_flags(kFlagProjectId) {}
  explicit DiskFileInode(std::string entryId) : eid(std::move(entryId)) {}

  bool IsSupportS3Seek() const { return (feature_flags & kFlagS3Seek) != 0; }

  // Compares what the record stores, except version, tiering_layer and etag. A record without a
  // pattern never equals one with a pattern.
  bool operator==(const DiskFileInode& other) const;

  uint32_t feature_flags = 0;
  StatData stat;
  std::string eid;
  std::shared_ptr<StripePattern> pattern;
  uint32_t orig_parent_uid = 0;  // stored once the uid changed; else the uid of stat
  std::string orig_peid;         // stored once the inode left its dentry
  uint64_t version = 0;
  uint32_t tiering_id = 0;
  uint32_t tiering_layer = kDefaultTieringLayer;
  uint64_t project_id = 0;
  uint32_t s3link_id = 0;
  uint64_t hot_size = 0;
  std::string s3_key;
  std::string etag;
  uint64_t s3_size = ~uint64_t{0};  // not known yet
};
