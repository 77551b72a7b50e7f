// The stat of many entries in one request (BatchStatMsg, 2171; reply BatchStatRespMsg, 2172):
// one result and one attribute block per entry, in request order, each through MsgHelperStat.
// A read behind the read gate; entries are worked one after another and no lock is held
// across them. A disk error on any entry answers the whole batch with "Handling disk error."
// and marks the node out of service. Failed entries cause one log line for the batch. A request object belongs to the worker that runs it.
#pragma once

#include <cstddef>
#include <string>

#include "common/net/message/EntryReadMsgs.h"
#include "mds/net/QueryMessage.h"

class BatchStatMsgEx : public QueryMessage<BatchStatMsg> {
 public:
  // The most entries whose reply fits the worker's 4 MiB buffer: 52 fixed bytes and 108 per
  // entry. A larger batch is answered with the one result ArgumentTooLarge and no block.
  static constexpr size_t kMaxEntries = 38835;

  BatchStatMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 private:
  // The batch's one line about its failed entries (the count and the first of them).
  void LogFailures(NetMessage::RespCtx& ctx, size_t failed, OrvuErr firstErr, const std::string& firstEntry);
};
