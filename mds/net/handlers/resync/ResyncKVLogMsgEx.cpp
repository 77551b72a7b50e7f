/*
 * Applies a stream of length-prefixed records to the local replica tree and metadata database.
 * Process admits the sender and sets sock_, kv_ and replica_, on which the other methods rely;
 * ResyncStream checks the preconditions and loops; ResyncSingle reads one record, hands it to the
 * handler for its type and answers it. A record that was applied comes back as TryAgain, meaning
 * go on, and a zero length as OK, meaning the end. desynced_ notes that the stream was given up
 * before its end, which makes Process return false.
 */
#include "mds/net/handlers/resync/ResyncKVLogMsgEx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/RecycleKv.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/mkfs/MakeFileSystemMsgEx.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncingInode.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StreamXattrState.h"
#include "mds/storage/XattrTk.h"

namespace {

constexpr uint8_t kOpPut = static_cast<uint8_t>(kv::KvOpType::kPut);
constexpr uint8_t kOpRemove = static_cast<uint8_t>(kv::KvOpType::kRemove);

void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncKVLogRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

// Reads a 32-bit length and then that many bytes. The length is compared with what remains before
// the copy, so a claimed 500 with 100 left fails instead of reading past the buffer. body must be
// the start of the decoder's own buffer, because position() serves as an offset into it.
bool GetBytes(Decoder& dec, const char* body, std::vector<char>& out) {
  uint32_t len = 0;
  dec.Get(len);
  if (!dec.Good() || len > dec.Remaining()) return false;
  out.assign(body + dec.position(), body + dec.position() + len);
  dec.Skip(len);
  return true;
}

// A nonzero byte counts as true. out is written even when the read failed, so the caller has to
// look at the return value first.
bool GetFlag(Decoder& dec, bool& out) {
  uint8_t b = 0;
  dec.Get(b);
  out = b != 0;
  return dec.Good();
}

// The calls on replica_ take paths relative to the replica's top, so ResyncDentry cuts these 8
// characters off a computed path: "replica/rof/x" becomes "rof/x".
const std::string kReplicaPrefix = "replica/";

// Whether path exists beneath the replica's top (no link followed).
bool ExistsBeneath(int base, const std::string& path) {
  const int fd = ReplicaDir::OpenBeneath(base, path, O_PATH | O_NOFOLLOW);
  // Every failure to open counts as absent, not only a missing name.
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The guard's refusals (a link on the way, a way out of the tree) as the bad path they are.
OrvuErr GuardErr(int err) { return err == ELOOP || err == EXDEV ? OrvuErr::InvalidArgument : OrvuErr::InternalError; }

OrvuErr RefusePath(const std::string& path) {
  ORVU_LOG(LogTopic::kKv, kLogWarn, "Refused path={} outside the mirrored tree", path);
  return OrvuErr::InvalidArgument;
}

}  // namespace

// Returns 0 or an errno value. Only a regular file with at least two links is removed: with a link
// count of 1 this name is the only one, and a write in place reaches no other. A name that is
// missing, or that vanishes before the unlink, is a success, since nothing shared is left under
// it.
int ResyncKVLogMsgEx::UnlinkIfShared(const std::string& path) {
  const int fd = ReplicaDir::OpenBeneath(replica_->fd(), path, O_PATH | O_NOFOLLOW);
  // OpenBeneath gives a failure as a negative errno, hence the change of sign.
  if (fd < 0) return -fd == ENOENT ? 0 : -fd;
  struct stat st {};
  const int serr = fstat(fd, &st) == 0 ? 0 : errno;
  close(fd);
  if (serr != 0) return serr;
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return 0;
  const int uerr = replica_->Unlink(path);
  return uerr == ENOENT ? 0 : uerr;
}

bool ResyncKVLogMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Received ResyncKvLogMsg from={}", ctx.peer_name());
  sock_ = dynamic_cast<Socket*>(ctx.sock());
  // The records are read straight from the connection through Socket, so one of another class is
  // refused just like a foreign sender.
  if (sock_ == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncKVLogMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the records that follow are not read
  }
  StoreApp* store = StoreApp::OfCurrentThread();
  kv_ = store != nullptr ? store->meta_kv() : nullptr;
  ReplicaDir replica;
  replica_ = &replica;

  const OrvuErr result = ResyncStream(ctx);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to resync err={}", OrvuErrToStr(result));
  }
  // Answers the stream as a whole; the records have had their own answers in ResyncSingle.
  SendResult(ctx, result);
  // The object is a local of this method, so the member must not keep pointing to it after the
  // return.
  replica_ = nullptr;
  // A stream that ended early leaves the master's next record, or its end marker, unread.
  return result == OrvuErr::OK && !desynced_;
}

OrvuErr ResyncKVLogMsgEx::ResyncStream(RespCtx& ctx) {
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  if (has_xattrs && rapp != nullptr && !rapp->enable_client_xattr()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Master want resync xattrs");
    // No record has been read at this point, so an early return from these first checks leaves the
    // whole stream on the socket.
    desynced_ = true;
    return OrvuErr::NotSupported;
  }
  StoreApp* store = StoreApp::OfCurrentThread();
  if (store != nullptr) {
    MirrorMapper* map = store->mds_mirror_map();
    NodeStoreServers* nodes = store->mds_nodes();
    std::shared_ptr<DirInode> root = store->root_dir();
    const uint16_t group = map != nullptr ? map->group_id(static_cast<uint16_t>(store->local_node_id())) : 0;
    // The root belongs to this node's mirror group but is not marked mirrored here yet;
    // SetMirroring has to succeed before the first record is applied. With group 0, or without a
    // root directory, the step is skipped.
    if (nodes != nullptr && root && group != 0 && nodes->root_node_id() == group && !root->IsMirrored()) {
      MakeFileSystemMsgEx mkfs;
      if (OrvuErr err = mkfs.SetMirroring(); err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to set mirroring for root err={}", OrvuErrToStr(err));
        desynced_ = true;
        return err;
      }
    }
  }
  if (kv_ == nullptr || replica_->fd() < 0) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Resync kv log without its database or tree err={}",
             strerror(replica_->open_errno()));
    desynced_ = true;
    return OrvuErr::InternalError;
  }
  // One turn per record. The check for termination sits between records, so a worker told to stop
  // still finishes and answers the one in hand.
  for (;;) {
    Thread* self = Thread::CurrentThread();
    if (self != nullptr && self->IsTerminating()) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Abort reysnc kv log because of teminating worker");
      desynced_ = true;
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr err = ResyncSingle(ctx);
    // ResyncSingle turns a record's OK into TryAgain, so an OK that arrives here can only be the
    // end marker.
    if (err != OrvuErr::TryAgain) return err;
    // A record whose own result was TryAgain ends the stream like any other failure.
    if (desynced_) return OrvuErr::TryAgain;
  }
}

OrvuErr ResyncKVLogMsgEx::ResyncSingle(RespCtx& ctx) {
  uint32_t len = 0;
  sock_->RecvExactT(&len, sizeof(len), 0, kRecvTimeoutMs);
  if (len == 0) return OrvuErr::OK;
  // The length comes off the wire and sizes the allocation below, so the limit has to be checked
  // first. The body of a refused record stays unread.
  if (len > kMaxRecordLen) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Refused a record of len={} from master", len);
    desynced_ = true;
    return OrvuErr::InvalidArgument;
  }
  // With nothrow a failed allocation becomes an OutOfMemory answer instead of an exception.
  std::unique_ptr<char[]> body(new (std::nothrow) char[len]);
  if (!body) {
    desynced_ = true;
    return OrvuErr::OutOfMemory;
  }
  sock_->RecvExactT(body.get(), len, 0, kRecvTimeoutMs);

  Decoder dec(body.get(), len);
  uint8_t type = 0;
  dec.Get(type);
  // A type without a case keeps this value and so ends the stream with InvalidArgument.
  OrvuErr result = OrvuErr::InvalidArgument;
  switch (type) {
    case 0: result = ResyncLogForFileOp(ctx, dec); break;
    case 1: result = ResyncLogForTieringOp(ctx, dec); break;
    case 2: result = ResyncLogForDisposalOp(ctx, dec); break;
    case 3: result = ResyncLogForRedoLogOp(ctx, dec); break;
    case 4: result = ResyncLogForRecycleOp(ctx, dec); break;
    case 5: result = ResyncLogForExportLinkOp(ctx, dec); break;
    default: ORVU_LOG(LogTopic::kKv, kLogErr, "Wrong log type {}", type); break;
  }
  // Sent after the handler returns, and so after the attribute packets that a file record may
  // bring along have been read. A record refused for its length or for lack of memory does not get
  // this far and is answered by Process alone.
  SendResult(ctx, result);
  if (result == OrvuErr::OK) return OrvuErr::TryAgain;
  // The failed record ends the stream: the master's end marker follows unread.
  desynced_ = true;
  return result;
}

// The path comes from the master, so it is checked against the shape that belongs to its pack type
// before the tree is touched. An inode or directory record may be followed by attribute packets on
// the socket; a dentry record is not.
OrvuErr ResyncKVLogMsgEx::ResyncLogForFileOp(RespCtx& ctx, Decoder& dec) {
  uint8_t pack_type = 0;
  std::string path;
  dec.Get(pack_type);
  dec % encdec::Str(path, 1);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Wrong packet type or path");
    return OrvuErr::InternalError;
  }
  switch (pack_type) {
    case static_cast<uint8_t>(kv::FileType::kDentryName):
      if (!ReplicaDir::IsValidPath(path, ReplicaDir::Shape::kDentry)) return RefusePath(path);
      return ResyncDentry(ctx, path, dec);
    case static_cast<uint8_t>(kv::FileType::kEntryIdOrInode):
    case static_cast<uint8_t>(kv::FileType::kDirectory): {
      const bool is_dir = pack_type == static_cast<uint8_t>(kv::FileType::kDirectory);
      if (!ReplicaDir::IsValidPath(path, is_dir ? ReplicaDir::Shape::kDir : ReplicaDir::Shape::kFile)) {
        // Its attribute stream is left unread.
        if (has_xattrs) desynced_ = true;
        return RefusePath(path);
      }
      return ResyncInode(ctx, path, dec, is_dir, true);
    }
    default:
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Wrong pack_type={} path={}", pack_type, path);
      return OrvuErr::InvalidArgument;
  }
}

// Writes or deletes one file or directory of the tree. with_xattrs is false when ResyncDentry
// calls for a name that carries its own record: no attribute packets are then read, even if
// has_xattrs is set for the message.
OrvuErr ResyncKVLogMsgEx::ResyncInode(RespCtx& ctx, const std::string& path, Decoder& dec, bool is_dir,
                                      bool with_xattrs) {
  std::vector<char> content;
  bool isdel = false;
  bool casefold = false;
  bool good = GetBytes(dec, dec.data(), content) && GetFlag(dec, isdel);
  // This byte is read only for a directory in a message that carries kFlagCasefold; otherwise
  // casefold stays false.
  if (good && is_dir && IsFeatureFlagSet(kFlagCasefold)) good = GetFlag(dec, casefold);
  if (!good) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode casefold path={} isdir={} isdel={}", path, is_dir, isdel);
    if (has_xattrs && with_xattrs) desynced_ = true;
    return OrvuErr::InternalError;
  }
  // A deletion can be repeated, as an entry already gone counts as OK. It returns before the
  // attribute step, so no packets are expected behind a deleted inode.
  if (isdel) {
    const int err = is_dir ? replica_->RemoveTree(path) : replica_->Unlink(path);
    if (err == 0 || err == ENOENT) return OrvuErr::OK;
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to rm path={} err={}", path, strerror(err));
    return GuardErr(err);
  }
  // True when attribute packets for this inode follow on the socket. From here on, a return before
  // ResyncInodeXAttrs leaves them unread and has to set desynced_; ResyncInodeXAttrs sets it
  // itself when it stops midway.
  const bool substream = has_xattrs && with_xattrs;
  ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(path, is_dir, casefold, false, replica_->fd());
  if (begun.err != OrvuErr::OK) {
    if (substream) desynced_ = true;
    return begun.err;
  }
  // Content is written for files only; bytes decoded for a directory are not used.
  if (!is_dir) {
    if (OrvuErr err = begun.inode.SetContent(content.data(), content.size()); err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to set data path={} err={}", path, OrvuErrToStr(err));
      if (substream) desynced_ = true;
      return err;
    }
  }
  if (substream) {
    if (OrvuErr err = ResyncInodeXAttrs(ctx, begun.inode); err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to sync xattrs path={} err={}", path, OrvuErrToStr(err));
      return err;
    }
  } else if (!with_xattrs && !is_dir) {
    // A name with its own record holds nothing but the record. The file written in place may be
    // the name's earlier inlined file, whose twin an earlier packet removed: its client
    // attributes belong to that file's inode, not to this name.
    return begun.inode.ClearUnsetXAttrs();
  }
  return OrvuErr::OK;
}

// links_to_fsid selects one of two record forms. When false, the name is a file of its own and the
// rest of the record is its content, written by ResyncInode. When true, the name is a hard link to
// an inode file, and the record holds only the entry id and the delete flag.
OrvuErr ResyncKVLogMsgEx::ResyncDentry(RespCtx& ctx, const std::string& path, Decoder& dec) {
  bool links_to_fsid = false;
  if (!GetFlag(dec, links_to_fsid)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode links_to_fsid path={}", path);
    return OrvuErr::InternalError;
  }
  if (!links_to_fsid) {
    // A name with its own record is a file of its own. Here it may still be a link of another
    // file (its entry-id twin or a rof file, from before a move or unlink on the master): the
    // record written in place would reach every name of that file, so the old link goes first.
    if (const int uerr = UnlinkIfShared(path); uerr != 0) return GuardErr(uerr);
    return ResyncInode(ctx, path, dec, false, false);
  }

  std::string eid;
  bool isdel = false;
  dec % encdec::Str(eid, 1);
  if (!GetFlag(dec, isdel)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to decode osd_id or isdel path={}", path);
    return OrvuErr::InternalError;
  }
  // The id is joined into a path below, so IsComponent has to accept it first. A delete does not
  // use it and skips the check.
  if (!isdel && !ReplicaDir::IsComponent(eid)) return RefusePath(eid);
  // A hard link cannot replace an existing name, so the old one goes first, for a relink as well
  // as for a delete. A name that is already missing is fine in both cases.
  const int uerr = replica_->Unlink(path);
  if (uerr != 0 && uerr != ENOENT) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to unlink old dentry path={} err={}", path, uerr);
    return GuardErr(uerr);
  }
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Unlinked f={} rc={} err={} del={}", path, uerr == 0 ? 0 : -1, uerr, isdel);
  if (isdel) return OrvuErr::OK;

  // For path "a/b/f" and id "E", dir is "a/b" and id_path is "a/b/", kEidDirName and "/E" joined.
  // For a path without a slash dir is empty, and id_path starts with kEidDirName instead of a
  // slash.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string id_path = (dir.empty() ? std::string() : dir + "/") + ReplicaDir::kEidDirName + "/" + eid;
  if (!ExistsBeneath(replica_->fd(), id_path)) {
    // No entry-id file: a far link moved the inode into the rof area, and the name is a link of
    // the rof inode's file. Its own packet may come before or after this one (another syncer
    // carries it): a missing rof file is the name's file, which that packet then rewrites.
    const std::string rof_path = PersistFS::CalcRofInodePath(eid).substr(kReplicaPrefix.size());
    if (!ExistsBeneath(replica_->fd(), rof_path)) {
      const int made = replica_->Link(path, rof_path);
      if (made == 0 || made == EEXIST) return OrvuErr::OK;
      if (made != ENOENT) return GuardErr(made);
    }
    id_path = rof_path;
  }
  const int lerr = replica_->Link(id_path, path);
  if (lerr == 0) {
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Link name_path={} to id_path={} errno={}", path, id_path, 0);
    return OrvuErr::OK;
  }
  if (lerr == ENOENT) {
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Entry dont exist id_path={}", id_path);
    return OrvuErr::OK;
  }
  ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to link dentry name to dentry eid path={} id_path={} err={}", path,
           id_path, strerror(lerr));
  return GuardErr(lerr);
}

// ReadNextXattr returns TryAgain when it has brought one attribute, OK at the end of the list and
// another code on failure. ClearUnsetXAttrs has to wait for the end of the list, since an
// attribute still to come would otherwise count as unset.
OrvuErr ResyncKVLogMsgEx::ResyncInodeXAttrs(RespCtx&, ResyncingInode& inode) {
  for (;;) {
    std::string name;
    std::vector<char> value;
    const OrvuErr err = xattr::StreamXattrState::ReadNextXattr(sock_, name, value);
    if (err == OrvuErr::OK) return inode.ClearUnsetXAttrs();
    if (err != OrvuErr::TryAgain) {
      desynced_ = true;
      return err;
    }
    // Names are sent without the user prefix, which is put back here before the attribute is
    // stored.
    const std::string full = std::string(xattr::kUserXattrPrefix) + name;
    if (OrvuErr set = inode.SetXattr(full.c_str(), value.data(), value.size()); set != OrvuErr::OK) {
      desynced_ = true;  // the rest of the substream stays unread
      return set;
    }
  }
}

// The value is decoded for a remove as well, so a record must carry one whatever its op. An op
// that is neither put nor remove changes nothing and returns OK.
OrvuErr ResyncKVLogMsgEx::ResyncLogForTieringOp(RespCtx&, Decoder& dec) {
  uint8_t op = 0;
  std::string key, value;
  dec.Get(op);
  dec % encdec::Str(key, 1) % encdec::Str(value, 1);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  // In the remove below, "{" is the ASCII character right after "z": for key "k" the range from
  // "k:a" to "k:{" takes in "k:s" and "k:z", but not "k:1" or the "k2:a" of another key.
  if (op == kOpPut) return kv_->Put(kv::kCfS3File, key, value);
  // Every state key of the one file: key, ":" and a lowercase letter.
  if (op == kOpRemove) return kv_->DeleteRange(kv::kCfS3File, key + ":a", key + ":{");
  return OrvuErr::OK;
}

OrvuErr ResyncKVLogMsgEx::ResyncLogForDisposalOp(RespCtx&, Decoder& dec) {
  uint8_t op = 0;
  std::string key;
  DisposalEntry entry;
  dec.Get(op);
  dec % encdec::Str(key, 1);
  // Despite its name, EncodeFmt fills entry when it is given a decoder, in a layout that depends
  // on the message's feature flags. It runs for a remove too, which then uses only the key.
  if (dec.Good()) DisposalEntry::EncodeFmt(feature_flags(), &entry, dec);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  // An op that is neither put nor remove leaves this at OK, and the record counts as applied.
  OrvuErr err = OrvuErr::OK;
  if (op == kOpPut) {
    err = kv_->DisposalAppend(key, entry, false);
  } else if (op == kOpRemove) {
    err = kv_->Delete(kv::kCfDisposal, key, false);
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to resync disposal op type={} err={}", op, OrvuErrToStr(err));
  }
  return err;
}

OrvuErr ResyncKVLogMsgEx::ResyncLogForRedoLogOp(RespCtx&, Decoder& dec) {
  uint8_t op = 0;
  std::string key, value;
  dec.Get(op);
  dec % encdec::Str(key, 1) % encdec::Str(value, 1);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  OrvuErr err = OrvuErr::OK;
  RedoRmDirEntry entry;
  // Only puts are filtered. A remove goes to the database with whatever key it names, even that of
  // a record left out earlier.
  if (op == kOpPut && !resync_rx::IsGroupRmDirRecord(key, value, &entry)) {
    // The master's log holds the records of its own plain directories too: none is this node's
    // to settle, so it is left out and the stream goes on.
    ORVU_LOG(LogTopic::kKv, kLogDbg, "Left out a redo record that is not the group's key={}",
             EscapeAuditText(key));
  } else if (op == kOpPut) {
    // RedoAppend takes a batch of further items; there are none to go with this record, so an
    // empty one is passed.
    std::vector<LocalKV::BatchItem> batch;
    err = kv_->RedoAppend(key, value, batch);
  } else if (op == kOpRemove) {
    err = kv_->Delete(kv::kCfRedoLog, key, false);
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to resync disposal op type={} err={}", op, OrvuErrToStr(err));
  }
  return err;
}

// A put goes by the decoded record and its eid, while a remove goes by the key alone; both parts
// are decoded in either case.
OrvuErr ResyncKVLogMsgEx::ResyncLogForRecycleOp(RespCtx&, Decoder& dec) {
  uint8_t op = 0;
  std::string key;
  recycle::RecycleKv record;
  dec.Get(op);
  dec % encdec::Str(key, 1);
  if (dec.Good()) recycle::RecycleKv::Encode(&record, dec);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  OrvuErr err = OrvuErr::OK;
  if (op == kOpPut) {
    recycle::RecycleKv existing;
    // A lookup result other than OK, an error included, counts as not present. If the stored
    // record has 100 bytes and the new one 40, size becomes -60; without a stored record it is 40.
    // Both sizes are cast to a signed type before the subtraction, so that a shrinking record
    // gives a negative number.
    const bool present = kv_->RecycleExist(record.eid, existing) == OrvuErr::OK;
    // Only the difference moves the bin's size counter; a present record is not counted again.
    const int64_t size = present ? static_cast<int64_t>(record.file_size) - static_cast<int64_t>(existing.file_size)
                                 : static_cast<int64_t>(record.file_size);
    err = kv_->AddRecycleKvToDB(record, size, present);
  } else if (op == kOpRemove) {
    err = kv_->RemoveRecycleKvFromDB(key);
  }
  // The log keeps the database's own error, while the master is told InternalError whatever it
  // was.
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to resync disposal op. type={}, err={}", op, OrvuErrToStr(err));
    return OrvuErr::InternalError;
  }
  return OrvuErr::OK;
}

OrvuErr ResyncKVLogMsgEx::ResyncLogForExportLinkOp(RespCtx&, Decoder& dec) {
  uint8_t op = 0;
  std::string key, value;
  dec.Get(op);
  dec % encdec::Str(key, 1) % encdec::Str(value, 1);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  // The two database calls below report success as a bool. Starting from false makes an op that is
  // neither put nor remove fail with InternalError, whereas the other database handlers answer it
  // with OK.
  bool done = false;
  if (op == kOpPut) {
    done = kv_->ExportLinkAppend(key, value);
  } else if (op == kOpRemove) {
    // For a remove the second string is not a value to store but the second argument of the range
    // delete.
    done = kv_->ExportLinkDeleteRange(key, value);
  }
  if (!done) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to resync disposal op. type={}, err={}", op, false);
    return OrvuErr::InternalError;
  }
  return OrvuErr::OK;
}
