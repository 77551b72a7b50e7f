// The secondary's handler of ResyncKVMsg (2143): one column family of the metadata database
// streamed by the master as batches of key/value pairs (layout in mds/resync/KvBatchPacket.h).
// Applied only from the group master whose resync start (2087) was accepted last, at its
// registered addresses; anyone else gets PermissionDenied and nothing is read. Column families
// 0 and 1 (this node's sequence reservation and operation log) and those past the last one are
// refused with InvalidArgument before any batch. Every batch is written in one atomic write and
// acknowledged (ResyncKVRespMsg 2144); a malformed batch is not acknowledged; length 0 ends the
// stream, the first failing batch ends it too, and one final reply carries the result. A batch
// over kMaxBatchLen is refused unread, a receive waits at most 120 s; a stream that did not end
// at its end marker closes the connection.
#pragma once

#include <cstdint>

#include "common/net/message/ResyncKVMsg.h"
#include "common/toolkit/OrvuErr.h"

class LocalKV;
class Socket;

class ResyncKVMsgEx : public ResyncKVMsg {
 public:
  static constexpr uint32_t kMaxBatchLen = 1u << 30;

  bool Process(RespCtx& ctx) override;

  OrvuErr ResyncKVStream(RespCtx& ctx);
  // OK at the end of the stream, TryAgain after a written batch, else the batch's result.
  OrvuErr ApplySyncBatch(RespCtx& ctx);

 private:
  Socket* sock_ = nullptr;
  LocalKV* kv_ = nullptr;
  bool desynced_ = true;
};
