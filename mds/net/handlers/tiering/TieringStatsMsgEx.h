// Handlers of the tiering statistics queries. Plain read-only requests: no entry lock, no
// mirroring; any metadata server answers from its own database and engine.
//   GetS3TieringStatsMsgEx (2169): the S3 space of the listed tiering ids from cf_s3_space, one
//     entry per tiering id with a stored size, in ascending tiering id; result 1 when the read
//     failed. A tiering id listed more than once is read once.
//   ListTieringFileStatisticMsgEx (1165): the engine's local and S3 file statistics of one
//     tiering id or of all (0), in ascending tiering id; result 3, no lists, when either is empty.
#pragma once

#include <list>
#include <string>

#include "common/net/message/TieringStatsMsgs.h"

class GetS3TieringStatsMsgEx : public GetS3TieringStatsMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // False (out empty) when the database read failed.
  bool RequestS3TieringStats(std::list<S3TieringStats>* out);
  // The tiering-id text of a cf_s3_space key ("5:o" gives "5"); empty for a key without ':'.
  static std::string ExtractTieringIdFromKey(std::string key);
};

class ListTieringFileStatisticMsgEx : public ListTieringFileStatisticMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
