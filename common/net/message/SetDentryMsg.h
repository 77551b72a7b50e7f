// The bucket-link id of one dentry (SetDentryMsg, 2049; reply SetDentryRespMsg, 2050, a u32
// result): the entry `name` in the directory `parent` gets `linkid` (0 clears it). Sent by the
// bucket-link operations that create and delete a link. Inside the mirrored frame
// (MirroredPayloadFrame.h):
//   EntryInfo parent, string name (padded to 4), u32 linkid
// No feature flags.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/PayloadFields.h"

class SetDentryMsg : public MirroredMessageBase<SetDentryMsg> {
 public:
  static constexpr uint16_t kMsgType = 2049;
  static constexpr uint16_t kRespMsgType = 2050;

  SetDentryMsg() : MirroredMessageBase(kMsgType) {}

  // "(parent={} name={} linkid={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->parent % encdec::Str(obj->name, 4) % obj->linkid;
  }

  EntryInfo parent;  // the directory that holds the dentry
  std::string name;
  uint32_t linkid = 0;
};
