// Removal of one dentry by name and nothing more (RmDirEntryMsg, 2057; reply RmDirEntryRespMsg,
// 2058, a u32 result): a subdirectory keeps its inode and contents, a file its chunks; only the
// name's own files go and the directory's counts and times follow. Sent by metadata servers, for
// example to withdraw a moved directory's name after a move could not complete. Inside the
// mirrored frame (MirroredPayloadFrame.h):
//   EntryInfo parent_info, string entry_name (padded to 4)
// No feature flags.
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

  RmDirEntryMsg() : MirroredMessageBase(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->parent_info % encdec::Str(obj->entry_name, 4);
  }

  EntryInfo parent_info;  // the directory that holds the dentry
  std::string entry_name;
};
