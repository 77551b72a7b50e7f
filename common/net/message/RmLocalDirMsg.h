// Removal of a directory inode on its owner (RmLocalDirMsg, 2039; reply RmLocalDirRespMsg, 2040,
// a u32 result). Sent by the server that holds the directory's dentry, before it removes the
// dentry; a mirrored directory is addressed to its group, so the master receives it.
// Inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a feature_flags bit:
//   EntryInfo ei, u32 client, [0x1] u64 opaque_value, [0x2] u32 tiering
// The requesting servers send compat flags 1 and user id 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/PayloadFields.h"

class RmLocalDirMsg : public MirroredMessageBase<RmLocalDirMsg> {
 public:
  static constexpr uint16_t kMsgType = 2039;
  static constexpr uint16_t kRespMsgType = 2040;

  // opaque_value follows; the owner drops the project's quota records instead of counting one
  // directory less.
  static constexpr uint16_t kRmLocalDirDropProjectQuota = 0x1;
  // tiering follows; the owner drops that tiering id's S3 space statistics.
  static constexpr uint16_t kRmLocalDirTiering = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  RmLocalDirMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  // "ei={} client={} tiering={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % obj->client;
    if (obj->IsFeatureFlagSet(kRmLocalDirDropProjectQuota)) ctx % obj->opaque_value;
    if (obj->IsFeatureFlagSet(kRmLocalDirTiering)) ctx % obj->tiering;
  }

  EntryInfo ei;               // the directory; owner: this server (or its group)
  uint32_t client = 0;        // the client on whose behalf the requesting server acts
  uint64_t opaque_value = 0;  // carried, not interpreted
  uint32_t tiering = 0;       // the directory's tiering id
};
