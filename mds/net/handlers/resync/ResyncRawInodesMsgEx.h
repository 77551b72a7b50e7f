// The secondary's handler of ResyncRawInodesMsg (2115): one directory of the mirrored tree
// streamed by a master's tree syncer (packet layouts in mds/resync/SyncSlaveBase.h and below).
// Applied only from the group master whose resync start (2087) was accepted last, at its
// registered addresses; anyone else gets PermissionDenied and nothing is read. base_path and every
// joined packet path must have a shape of the mirrored tree (ReplicaDir), else InvalidArgument.
// Every packet is applied below "replica" and acknowledged (ResyncRawInodesRespMsg 2116) before
// the next is read; length 0 ends the stream, the first failing packet ends it too, and one
// final reply carries the result. A packet over kMaxPacketLen is refused unread, a receive
// waits at most 120 s; a stream that did not end at its end marker closes the connection.
//
// Packet bodies after the kind byte (strings: u32 n, n bytes, NUL; records: u32 m, m bytes):
//   0 file inode    path, record, u8 delete           then the xattr stream when has_xattrs
//   1 dentry        path, u8 hardlink, record, u8 delete
//   2 directory     path, record (unused), u8 delete  then the xattr stream when has_xattrs
//   3 inlined       name, entry id, record            then the xattr stream when has_xattrs
//   4 dir names     string list (checked only)
// delete and hardlink must be 0 in this stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/toolkit/OrvuErr.h"

class Decoder;
class Path;
class ReplicaDir;
class ResyncingInode;
class Socket;

class ResyncRawInodesMsgEx : public ResyncRawInodesMsg {
 public:
  static constexpr uint32_t kMaxPacketLen = 1024 * 1024;

  bool Process(RespCtx& ctx) override;

  OrvuErr ResyncStream(RespCtx& ctx);
  // OK at the end of the stream, TryAgain after an applied packet, else the packet's result.
  OrvuErr ResyncSingle(RespCtx& ctx);

  OrvuErr ResyncInode(RespCtx& ctx, const Path& path, Decoder& dec, bool isdir, bool with_xattrs);
  OrvuErr ResyncDentry(RespCtx& ctx, const Path& path, Decoder& dec);
  OrvuErr ResyncDentryName(RespCtx& ctx, const Path& path, Decoder& dec, bool with_xattrs);
  // A name that is a link of its entry's rof file: the rof file (made when missing) gets the
  // record and the name is linked to it.
  OrvuErr ResyncRofLinkedName(const Path& path, const std::vector<char>& record);
  OrvuErr ResyncDentryDirs(RespCtx& ctx, Decoder& dec);
  OrvuErr ResyncInodeXattrs(RespCtx& ctx, ResyncingInode& inode);
  // Whether both paths (below "replica", no link followed) are one inode.
  bool isHardlink(const char* id_path, const char* entry_path);

 private:
  Socket* sock_ = nullptr;
  ReplicaDir* replica_ = nullptr;
  // Set when the connection holds bytes of the stream that were not read.
  bool desynced_ = false;
};
