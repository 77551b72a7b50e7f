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
//
// With feature bit kFlagMoveRecords the stream carries the master's move records instead
// (mds/resync/MoveRecordsResyncer.h): every record of a batch is checked as hostile input (its
// tag and id, its decoding, ids and names that can only name entries, a move out of a mirrored
// directory of this node's own group, each id once a stream, at most kMaxRecords) before any of
// the batch is kept; a refused batch is acknowledged with InvalidArgument and ends the stream.
// Only at the end marker go the records of the group's mirrored directories that the master did
// not send, so a stream cut short or refused drops nothing.
#pragma once

#include <cstdint>

#include "common/net/message/ResyncKVMsg.h"
#include "common/toolkit/OrvuErr.h"

class LocalKV;
class Socket;
class StoreApp;

class ResyncKVMsgEx : public ResyncKVMsg {
 public:
  static constexpr uint32_t kMaxBatchLen = 1u << 30;

  bool Process(RespCtx& ctx) override;

  OrvuErr ResyncKVStream(RespCtx& ctx);
  // OK at the end of the stream, TryAgain after a written batch, else the batch's result.
  OrvuErr ApplySyncBatch(RespCtx& ctx);
  // The move-record stream, to its end; the final reply's result.
  OrvuErr MoveRecordsStream(RespCtx& ctx, StoreApp* store);

 private:
  Socket* sock_ = nullptr;
  LocalKV* kv_ = nullptr;
  bool desynced_ = true;
};
