// The secondary's handler of ResyncKVLogMsg (2149): the operation-log record stream of a resync
// (record layouts in mds/resync/LogSyncer.h). Applied only from the group master whose resync
// start (2087) was accepted last, at its registered addresses; anyone else gets PermissionDenied
// and nothing is read. Each record is applied in order below "replica" (through ReplicaDir: a
// path outside the mirrored tree's shapes, or one through a link, is InvalidArgument) or to the
// metadata database, then acknowledged (ResyncKVLogRespMsg 2150) before the next is read; length
// 0 ends the stream, the first failing record ends it too, and one final reply carries the
// result. A record over kMaxRecordLen is refused before anything is allocated, a receive waits
// at most kRecvTimeoutMs; a stream that did not end at its end marker closes the connection.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/ResyncKVLogMsg.h"
#include "common/toolkit/OrvuErr.h"

class Decoder;
class MetaKV;
class Path;
class ReplicaDir;
class ResyncingInode;
class Socket;

class ResyncKVLogMsgEx : public ResyncKVLogMsg {
 public:
  static constexpr uint32_t kMaxRecordLen = 64 * 1024;
  static constexpr int kRecvTimeoutMs = kRecordWaitMs;

  bool Process(RespCtx& ctx) override;

  OrvuErr ResyncStream(RespCtx& ctx);
  // OK at the end of the stream, TryAgain after an applied record, else the record's result.
  OrvuErr ResyncSingle(RespCtx& ctx);

  OrvuErr ResyncLogForFileOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncLogForTieringOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncLogForDisposalOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncLogForRedoLogOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncLogForRecycleOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncLogForExportLinkOp(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncInode(RespCtx& ctx, const std::string& path, Decoder& dec, bool is_dir, bool with_xattrs);
  OrvuErr ResyncDentry(RespCtx& ctx, const std::string& path, Decoder& dec);
  // Removes the name at path when it is a link of another file (0, or the errno).
  int UnlinkIfShared(const std::string& path);
  OrvuErr ResyncInodeXAttrs(RespCtx& ctx, ResyncingInode& inode);

 private:
  Socket* sock_ = nullptr;
  ReplicaDir* replica_ = nullptr;
  MetaKV* kv_ = nullptr;
  // Set when the connection holds bytes of the stream that were not read.
  bool desynced_ = false;
};
