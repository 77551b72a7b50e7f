// The query of the tiering resync records (GetS3TieringResyncDataMsg 2179, reply 2180): the
// record of each requested tiering id that has one, in request order and with repeats, from the
// local S3 store only. Every server answers, whatever its mirror role; the result is always 0.
#pragma once

#include <list>

#include "common/net/message/TieringResyncMsgs.h"

class GetS3TieringResyncDataMsgEx : public GetS3TieringResyncDataMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // Appends the records to out; ids without one are skipped with a DBG line.
  bool RequestS3TieringResyncData(std::list<S3TieringResyncInfo>* out);
};
