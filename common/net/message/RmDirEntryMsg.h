// Removal of one dentry by name and nothing more (RmDirEntryMsg, 2057; reply RmDirEntryRespMsg,
// 2058, a u32 result): a subdirectory keeps its inode and contents, a file its chunks; only the
// name's own files go and the directory's counts and times follow. Sent by metadata servers, for
// example to withdraw a moved directory's name after a move could not complete. Inside the
// mirrored frame (MirroredPayloadFrame.h):
//   EntryInfo parent_info, string entry_name (padded to 4)
//   [kFlagExpectId] string expect_id (padded to 4): remove the name only while it holds the entry
//   of this id; a name that holds another entry is left and answered as absent (DontExist), so a
//   sender taking back its own insert never removes someone else's entry.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/PayloadFields.h"

class RmDirEntryMsg : public MirroredMessageBase<RmDirEntryMsg> {
 public:
  static constexpr uint16_t kMsgType = 2057;
  static constexpr uint16_t kRespMsgType = 2058;

  static constexpr uint16_t kFlagExpectId = 0x1;

  RmDirEntryMsg() : MirroredMessageBase(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagExpectId; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->parent_info % encdec::Str(obj->entry_name, 4);
    if (obj->IsFeatureFlagSet(kFlagExpectId)) ctx % encdec::Str(obj->expect_id, 4);
  }

  EntryInfo parent_info;  // the directory that holds the dentry
  std::string entry_name;
  std::string expect_id;
};
