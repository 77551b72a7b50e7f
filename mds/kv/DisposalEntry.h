// The disposal record of an unlinked file: what the garbage collector needs to delete the
// file's chunk files and S3 objects once the inode is gone. It is the value of the three
// disposal column families and travels inside disposal op-log entries and the resync stream.
//
// Current layout, little-endian, written in full whatever `version` holds:
//   u8 mirrored, u32 uid, u32 gid, u32 marker (0xFFFFFFFF), u32 tiering, u32 layer, i32 pattern,
//   u32 target block length (8 + 2n, counted from itself), u32 n, n x u16 osds,
//   string eid (padded to 4), PathInfo (u32, string padded to 4), u16 version,
//   S3BucketInfo (10 bytes), string peid (unpadded), u64 project, u64 s3_size.
// A string is u32 length, the bytes, a NUL, then zeros until the field's own size is a multiple
// of its alignment. The earlier layout has the default bucket id in place of the marker and
// ends after the path info (followed by at most the u64 fields).
//
// Readers never fail by themselves: the caller checks the decoder once at the end (Good()).
// Trailing bytes after the last field are not an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EncDec.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/S3BucketInfo.h"

class DisposalEntry {
 public:
  static constexpr uint32_t kMarker = 0xFFFFFFFF;
  static constexpr uint16_t kVersion = 2;
  // Resync feature bit: the sender writes the current layout.
  static constexpr int kFmtMarker = 0x1;
  // Tiering layer of a file whose chunk files are gone: only its S3 data is left.
  static constexpr uint32_t kLayerS3Only = 4;

  DisposalEntry() { binfo.state = S3BucketInfo::kUp; }

  // Writes the current layout; an Encoder without a buffer only measures.
  static void Encode(const DisposalEntry* obj, Encoder& enc);
  // Reader of stored values and of replayed op-log entries. Resets the record first.
  static void Encode(DisposalEntry* obj, Decoder& dec);
  // Reader of the resync stream; `fmt` holds the resync message's feature flags.
  static void EncodeFmt(int fmt, DisposalEntry* obj, Decoder& dec);

  // "(eid={} peid={} mirrored={} uid={} gid={} binfo={} tiering={} layer={} pattern={} project={})"
  std::string ToStr() const;

  bool operator==(const DisposalEntry&) const = default;

  bool mirrored = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  S3BucketInfo binfo;
  uint32_t tiering = 0;
  uint32_t layer = 0;
  int32_t pattern = 0;
  std::vector<uint16_t> osds;
  std::string eid;
  std::string peid;
  PathInfo path_info;
  uint32_t marker = kMarker;
  uint16_t version = kVersion;
  uint64_t project = 0;
  uint64_t s3_size = 0;

 private:
  // Steps shared by every reader: the fixed head, the target block, eid and path info. The
  // fourth word goes to `word4`.
  static void DecodeHead(DisposalEntry* obj, Decoder& dec, uint32_t& word4);
};
