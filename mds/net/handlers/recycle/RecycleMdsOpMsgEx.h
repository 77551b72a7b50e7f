// Handler of recycle::RecycleMdsOpMsg, the administration request on this server's recycle bins:
// DeleteRegular queues one disposal pass of a bin on the "recycle" worker and answers at once,
// ListFiles answers one page of a bin's entries (by path prefix, by deletion time or as the
// children of a directory), GetStat answers every configured bin with its counters. Only
// administrative senders (SenderCheck) are served; others get PermissionDenied (24). Any other op
// gets no reply and the connection is closed.
#pragma once

#include <cstdint>

#include "common/net/message/RecycleMdsOpMsgs.h"

namespace recycle {

class RecycleMdsOpMsgEx : public RecycleMdsOpMsg {
 public:
  bool Process(RespCtx& ctx) override;

  bool DeleteRegular(RespCtx& ctx);
  bool ListFiles(RespCtx& ctx);
  // False, without a reply, when a bin's counters cannot be read.
  bool GetStat(RespCtx& ctx);

  // Drops the entries of `page` that would not fit a reply of `bufLen` bytes, the ones walked
  // last first (the smallest keys of a descending listing, else the greatest), so that every page
  // can be sent and the next one resumes at the first entry left out.
  static void FitPage(RecycleKvMap& page, bool descending, uint32_t bufLen);
  // The page size the listing is asked for: `num`, but never more entries than could fit.
  static uint32_t BoundedNum(uint32_t num, uint32_t bufLen);
};

}  // namespace recycle
