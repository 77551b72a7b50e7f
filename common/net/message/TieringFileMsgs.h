// The requests of tiering one file. Payloads follow the u32 compat word when compat_flags has
// kCompatFlagLeadingWord; little-endian, packed; "str" is u32 length, bytes, NUL; "str4" is the
// same padded with zero bytes to a multiple of 4 counted from the length field.
//
// TieringCheckCleanMsg (2137, metadata server to storage server; reply 2138, StorageRespMsgs.h):
//   u32 op, str entry_id, u32 path_owner, str4 path_parent_id, u16 mds_id, u16 target,
//   S3BucketCfg bucket_cfg (S3Cfg.h, without its state), u32 tiering_id,
//   S3BucketInfo buckets (10 bytes), targets as a collection with total length
//   (u32 8 + 2 x n, u32 n, n x u16), u8 all_targets (non-zero reads as true).
//   It carries the bucket's credentials, which the storage server needs to put the data: its
//   text form never shows them and its send buffer is wiped once sent.
// UpdateInodeDiskDataMsg (2141, mirror primary to its secondary; reply 2142, SimpleRespMsgs.h):
//   EntryInfo entry, u32 layer, u32 project_id, i64 old_s3size, i64 file_size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/S3Cfg.h"

namespace tiering {

enum class TieringOp : uint32_t {
  kPut = 0,       // every stripe target puts its chunk data
  kPutData = 1,   // only the targets that hold data
};

// What a storage server needs to put one file's chunk data into its bucket. file_size,
// chunk_size, parent_id and ec_groups are the driver's own and are not sent.
struct TieringFileInfo {
  TieringOp op = TieringOp::kPut;
  std::string entry_id;
  uint32_t path_owner = 0;
  std::string path_parent_id;
  int64_t file_size = 0;
  int64_t chunk_size = 0;
  uint16_t mds_id = 0;
  uint32_t tiering_id = 0;
  S3BucketCfg bucket_cfg;
  S3BucketInfo buckets;
  std::vector<uint16_t> targets;
  bool all_targets = false;
  std::string parent_id;
  bool ec_groups = false;  // the targets are erasure-coding groups (routed to their masters)
};

}  // namespace tiering

class TieringCheckCleanMsg : public NetMessageEncDec<TieringCheckCleanMsg> {
 public:
  static constexpr uint16_t kMsgType = 2137;

  TieringCheckCleanMsg() : NetMessageEncDec(kMsgType) {}
  bool HoldsSecrets() const override { return true; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto& i = obj->info;
    ctx % i.op % encdec::Str(i.entry_id, 1) % i.path_owner % encdec::Str(i.path_parent_id, 4) % i.mds_id %
        obj->target % i.bucket_cfg % i.tiering_id % i.buckets % encdec::Collection<true>(i.targets) % i.all_targets;
  }

  // Names the file and the target only: never a field of the bucket configuration.
  std::string ToStr() const override;

  tiering::TieringFileInfo info;
  uint16_t target = 0;
};

class UpdateInodeDiskDataMsg : public NetMessageEncDec<UpdateInodeDiskDataMsg> {
 public:
  static constexpr uint16_t kMsgType = 2141;

  UpdateInodeDiskDataMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->entry % obj->layer % obj->project_id % obj->old_s3size % obj->file_size;
  }

  std::string ToStr() const override;

  EntryInfo entry;
  uint32_t layer = 0;
  uint32_t project_id = 0;
  int64_t old_s3size = 0;
  int64_t file_size = 0;
};
