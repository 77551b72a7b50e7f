// The secondary's handler of ResyncProjectQuotaDataMsg (2159): a set of project-quota records
// (one key/value collection, layout in mds/resync/KvBatchPacket.h) that follows the request on
// the connection, put into cf_project_quota in one atomic write; records not sent stay. Taken
// only from the group master whose resync start (2087) was accepted last, at its registered
// addresses (PermissionDenied otherwise, nothing read). size 0, a size over kMaxStreamLen or a
// buffer that cannot be had answers OutOfMemory or InvalidArgument and closes the connection,
// whose stream stays unread; each receive waits at most kRecvTimeoutMs. A malformed collection
// answers InternalError and writes nothing; else the write's result.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/ResyncProjectQuotaDataMsg.h"

class ResyncProjectQuotaDataMsgEx : public ResyncProjectQuotaDataMsg {
 public:
  static constexpr uint64_t kMaxStreamLen = 1ull << 30;
  static constexpr int kRecvTimeoutMs = 30000;

  bool Process(RespCtx& ctx) override;

 private:
  std::unique_ptr<char[]> buf_;
};
