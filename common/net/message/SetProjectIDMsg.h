// Change of the quota project of a file or directory (2173, reply 2174), inside the mirrored
// frame (MirroredPayloadFrame.h); [bit] is a feature_flags bit:
//   EntryInfo parent_entry_info, u64 projid, u64 delete_projid, unpadded filename,
//   u8 file_type_id, unpadded file_eid, u8 ignore_existing, [0x1] FileEvent fe,
//   [0x2] EntryInfo file_ei + u8 use_file_ei
// A file_eid equal to the parent's eid addresses the directory itself. The forwarded copy keeps
// the caller's bits.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class SetProjectIDMsg : public MirroredMessageBase<SetProjectIDMsg> {
 public:
  static constexpr uint16_t kMsgType = 2173;
  static constexpr uint16_t kRespMsgType = 2174;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFlagFileEntry = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  SetProjectIDMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // The fields of the request's log line; the handler puts the sender in front.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->parent_entry_info % obj->projid % obj->delete_projid % encdec::Str(obj->filename, 1) %
        obj->file_type_id % encdec::Str(obj->file_eid, 1) % obj->ignore_existing;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsFeatureFlagSet(kFlagFileEntry)) ctx % obj->file_ei % obj->use_file_ei;
  }

  EntryInfo parent_entry_info;
  uint64_t projid = 0;
  uint64_t delete_projid = 0;  // the id the change may replace; 0 needs ignore_existing over a current id
  std::string filename;
  uint8_t file_type_id = 0;  // DirEntryType of the target
  std::string file_eid;
  bool ignore_existing = false;
  FileEvent fe;
  EntryInfo file_ei;
  bool use_file_ei = false;  // take file_ei instead of looking filename up
};

// The answer: [compat word], u32 result, u32 chunk_result (the file step's result, 0 when none
// ran), then with feature flag 0x2 the EntryInfo found by name (sent with the result RofFile).
class SetProjectIDRespMsg : public NetMessageEncDec<SetProjectIDRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2174;
  static constexpr uint16_t kFlagFileEntry = 0x2;

  SetProjectIDRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagFileEntry; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->chunk_result;
    if (obj->IsFeatureFlagSet(kFlagFileEntry)) ctx % obj->file_ei;
  }

  OrvuErr result = OrvuErr::OK;
  OrvuErr chunk_result = OrvuErr::OK;
  EntryInfo file_ei;
};
