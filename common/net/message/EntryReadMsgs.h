// Reads of entries that a client places I/O with: entry information (GetEntryInfoMsg, 2045;
// reply 2046) and batch stat (BatchStatMsg, 2171; reply 2172). Neither is mirrored. [bit] is a
// feature_flags bit. Entry strings are padded to 4; event strings, the S3 key and the ETag are
// unpadded.
//
// GetEntryInfoMsg: [compat word], EntryInfo ei, [0x40] FileEvent fe.
// GetEntryInfoRespMsg: [compat word], u32 result, stripe pattern block, PathInfo, u16 0,
//   u8 has_layer, (has_layer) u32 layer, u32 tiering_id, u8 s3_seek, [0x2] u64 project_id,
//   [0x4] u8 casefold, [0x8] u64 size, u32 s3link_id, string s3_key, and with [0x20] as well
//   string etag, u64 hot_size; [0x10] u64 size; [0x40] u64 nlink; [0x80] u64 s3_size.
//   0x20 without 0x8 adds nothing.
// BatchStatMsg (no compat word, no ack id): u32 total (head included), u32 count, count times
//   EntryInfo.
// BatchStatRespMsg: [compat word], u32 total (head included), u32 count, count times i32
//   result; u32 count, count times StatData in the client form with nanoseconds (4113).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/StatData.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"

class GetEntryInfoMsg : public NetMessageEncDec<GetEntryInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 2045;
  static constexpr uint16_t kRespMsgType = 2046;

  static constexpr uint16_t kGetEntryInfoFlagProjectId = 0x2;
  static constexpr uint16_t kGetEntryInfoFlagCaseFold = 0x4;
  static constexpr uint16_t kGetEntryInfoFlagS3Info = 0x8;
  static constexpr uint16_t kGetEntryInfoFlagFileSize = 0x10;
  static constexpr uint16_t kGetEntryInfoFlagEtag = 0x20;
  static constexpr uint16_t kGetEntryInfoFlagFileEvent = 0x40;
  static constexpr uint16_t kGetEntryInfoFlagNlink = 0x80;
  static constexpr uint16_t kGetEntryInfoFlagS3Size = 0x100;
  static constexpr uint16_t kFeatureMask = 0x1FE;

  GetEntryInfoMsg() : NetMessageEncDec(kMsgType) {}
  explicit GetEntryInfoMsg(EntryInfo entry) : NetMessageEncDec(kMsgType), ei(std::move(entry)) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(ei={} fe={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei;
    if (obj->IsFeatureFlagSet(kGetEntryInfoFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  FileEvent fe;  // printed only
};

class GetEntryInfoRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 2046;

  static constexpr uint16_t kGetEntryInfoRespFlagProjectId = 0x2;
  static constexpr uint16_t kGetEntryInfoRespFlagCaseFold = 0x4;
  static constexpr uint16_t kGetEntryInfoRespFlagS3Info = 0x8;
  static constexpr uint16_t kGetEntryInfoRespFlagFileSize = 0x10;
  static constexpr uint16_t kGetEntryInfoRespFlagEtag = 0x20;
  static constexpr uint16_t kGetEntryInfoRespFlagNlink = 0x40;
  static constexpr uint16_t kGetEntryInfoRespFlagS3Size = 0x80;
  static constexpr uint16_t kFeatureMask = 0xFE;

  GetEntryInfoRespMsg() : NetMessage(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  OrvuErr result = OrvuErr::OK;
  // Shared: a file's own pattern stays alive until the reply is sent. Never null when encoded
  // by this server; a reader leaves it null when the block does not decode.
  std::shared_ptr<StripePattern> pattern;
  PathInfo path_info;
  bool has_layer = false;
  uint32_t layer = 1;
  uint32_t tiering_id = 0;
  bool s3_seek = false;
  uint64_t project_id = 0;
  bool casefold = false;
  uint64_t size = 0;
  uint32_t s3link_id = 0;
  std::string s3_key;
  std::string etag;
  uint64_t hot_size = 0;
  uint64_t nlink = 0;
  uint64_t s3_size = ~uint64_t{0};
};

class BatchStatMsg : public AcknowledgeableMsg {
 public:
  static constexpr uint16_t kMsgType = 2171;
  static constexpr uint16_t kRespMsgType = 2172;

  BatchStatMsg() : AcknowledgeableMsg(kMsgType) {}

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  std::vector<EntryInfo> entries;
};

class BatchStatRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 2172;
  // Wire bytes of one StatData block in the client form with nanoseconds.
  static constexpr uint32_t kStatBlockSize = 104;

  BatchStatRespMsg() : NetMessage(kMsgType) {}

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  std::vector<int32_t> results;
  std::vector<StatData> stats;  // as long as results
};
