// The mirrored tiering setters. Each travels inside the mirrored frame (MirroredPayloadFrame.h:
// [compat word], the fields below, [origin pair when forwarded]); little-endian, packed.
//
// SetDirTieringMsg (1155, reply SetDirTieringRespMsg 1156):
//   u32 tiering_id, u32 link, u8 mode, EntryInfo ei (its strings padded to 4 from their own
//   length word, so the padding is not aligned to the payload). Feature mask 0x1: kFlagClear
//   clears both ids of the directory; the two ids are then not used.
// SetFileHotSizeMsg (1190, reply SetFileHotSizeRespMsg 1191):
//   EntryInfo ei, i64 hot_size. No feature flags.
// SetFileS3InfoMsg (1186, reply SetFileS3InfoRespMsg 1187):
//   EntryInfo ei, u32 layer, etag, s3_key, [0x1] path, [0x2] key; these four strings are a u32
//   length, the bytes and one NUL, with no padding. Feature mask 0x3: kFlagPath carries path,
//   kFlagKey carries key and asks for the export-link record (key -> path).
// The replies are SimpleIntMsg with the OrvuErr.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"

class SetDirTieringMsg : public MirroredMessageBase<SetDirTieringMsg> {
 public:
  static constexpr uint16_t kMsgType = 1155;
  static constexpr uint16_t kRespMsgType = 1156;
  static constexpr uint16_t kFlagClear = 0x1;

  SetDirTieringMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagClear; }
  // "ei={} tiering_id={} link={} mode={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id % obj->link % obj->mode % obj->ei;
  }

  uint32_t tiering_id = 0;
  uint32_t link = 0;
  uint8_t mode = 0;  // carried and printed; the server takes no action on it
  EntryInfo ei;
};

class SetFileHotSizeMsg : public MirroredMessageBase<SetFileHotSizeMsg> {
 public:
  static constexpr uint16_t kMsgType = 1190;
  static constexpr uint16_t kRespMsgType = 1191;

  SetFileHotSizeMsg() : MirroredMessageBase(kMsgType) {}

  // "(hot_size={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % obj->hot_size;
  }

  EntryInfo ei;
  int64_t hot_size = 0;
};

class SetFileS3InfoMsg : public MirroredMessageBase<SetFileS3InfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 1186;
  static constexpr uint16_t kRespMsgType = 1187;
  static constexpr uint16_t kFlagPath = 0x1;
  static constexpr uint16_t kFlagKey = 0x2;

  SetFileS3InfoMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagPath | kFlagKey; }
  // "(layer={}, etag={}, s3_key={}, key={}, path={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % obj->layer % encdec::Str(obj->etag, 1) % encdec::Str(obj->s3_key, 1);
    if (obj->IsFeatureFlagSet(kFlagPath)) ctx % encdec::Str(obj->path, 1);
    if (obj->IsFeatureFlagSet(kFlagKey)) ctx % encdec::Str(obj->key, 1);
  }

  EntryInfo ei;
  uint32_t layer = 0;
  std::string etag;    // empty: keep the stored one
  std::string s3_key;  // empty: keep the stored one
  std::string path;    // value of the export-link record
  std::string key;     // key of the export-link record
};
