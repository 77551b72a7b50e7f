/*
 * Rebuilds part of the mirrored tree from packets the master sends behind the request:
 * directories, inode files, names and their extended attributes. Process checks the sender and
 * opens the replica tree, ResyncStream prepares the base directory and loops, and ResyncSingle
 * takes one packet, checks its path and hands it to the handler for its kind. Extended attributes
 * do not sit in the packet but follow it on the socket, so they must be read before the packet is
 * acknowledged. desynced_ stays true until the end marker, and replica_ is valid only while
 * Process runs.
 */
#include "mds/net/handlers/resync/ResyncRawInodesMsgEx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/net/message/Decoder.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncingInode.h"
#include "mds/resync/StaleCleaners.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StreamXattrState.h"
#include "mds/storage/XattrTk.h"

namespace {

// These are the values of a packet's first byte. ResyncSingle refuses whatever is above
// kKindDirNames, so a new kind needs that bound moved as well.
constexpr uint8_t kKindFile = 0;
constexpr uint8_t kKindDentry = 1;
constexpr uint8_t kKindDir = 2;
constexpr uint8_t kKindInlined = 3;
constexpr uint8_t kKindDirNames = 4;

void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncRawInodesRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

// Reads a 32-bit length and then that many bytes. The length is held against what is left of the
// packet before anything is copied, so a length of 100 with 40 bytes left fails without an
// allocation. Length 0 succeeds with an empty record.
bool GetRecord(Decoder& dec, std::vector<char>& out) {
  uint32_t len = 0;
  dec.Get(len);
  if (!dec.Good() || len > dec.Remaining()) return false;
  out.assign(dec.data() + dec.position(), dec.data() + dec.position() + len);
  dec.Skip(len);
  return true;
}

// A non-zero byte counts as true. At the end of the packet the result is false, and out must not
// be relied on.
bool GetFlag(Decoder& dec, bool& out) {
  uint8_t b = 0;
  dec.Get(b);
  out = b != 0;
  return dec.Good();
}

OrvuErr RefusePath(const std::string& path) {
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused path={} outside the mirrored tree", path);
  return OrvuErr::InvalidArgument;
}

// A link on the way or a way out of the tree is the bad path it is.
OrvuErr LinkErr(int err) { return err == ELOOP || err == EXDEV ? OrvuErr::InvalidArgument : OrvuErr::InternalError; }

// dentries/H1/H2/<dir>: the only directories a stream replaces whole.
bool IsDentryDir(const std::string& path) {
  // The validity test comes first so that Path is not built from a string it has refused.
  // "dentries/0/1/D" has the four parts needed; "dentries/0/1" and "dentries/0/1/D/x" do not.
  return ReplicaDir::IsValidPath(path, ReplicaDir::Shape::kDir) && Path(path).size() == 4 &&
         Path(path).str().rfind("dentries/", 0) == 0;
}

}  // namespace

bool ResyncRawInodesMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kMirroring, kLogCtx, "Received ResyncRawInodesMsg from={} msg={}", ctx.peer_name(), ToStr());
  sock_ = dynamic_cast<Socket*>(ctx.sock());
  if (sock_ == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncRawInodesMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the packets that follow are not read
  }
  // The stream waits on the master's packets: the other connections this worker keeps go to a
  // colleague meanwhile, and it keeps this one alone, to take the master's next directory on it
  // itself (IncomingPreprocessedMsgWork).
  Worker::LendHeldConnections();
  // The handlers reach the tree through replica_, which points at this local object; it is set
  // back to null below before the object goes away.
  ReplicaDir replica;
  replica_ = &replica;
  const OrvuErr result = ResyncStream(ctx);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to resync stream err={}", OrvuErrToStr(result));
  }
  // This final reply comes on top of the one for the last packet, so a packet refused after
  // dispatch is answered twice with the same code.
  SendResult(ctx, result);
  replica_ = nullptr;
  // A stream that ended early may leave packets or an attribute stream unread.
  return result == OrvuErr::OK && !desynced_;
}

OrvuErr ResyncRawInodesMsgEx::ResyncStream(RespCtx& ctx) {
  desynced_ = true;  // until the end marker is read
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  // The exits from here to the loop leave the master's packets unread. desynced_ is still true
  // then, and the connection is not used again.
  if (has_xattrs && rapp != nullptr && !rapp->enable_client_xattr()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "xattrs are disabled in config");
    return OrvuErr::NotSupported;
  }
  if (OrvuErr err = resync_rx::MirrorRootIfOwned(); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to set root as mirror err={}", OrvuErrToStr(err));
    return err;
  }
  if (replica_->fd() < 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Resync stream without its tree err={}", strerror(replica_->open_errno()));
    return OrvuErr::InternalError;
  }
  // The base path comes from the request, so it is checked before the steps below move or create
  // anything under that name.
  if (!ReplicaDir::IsValidPath(base_path, ReplicaDir::Shape::kDir)) return RefusePath(base_path);
  if (IsFeatureFlagSet(kFlagDentriesDir)) {
    if (!IsDentryDir(base_path)) return RefusePath(base_path);
    StaleCleaners* stale = rapp != nullptr ? rapp->stale_cleaners() : nullptr;
    if (stale == nullptr) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to move to stale dir. base={}", base_path);
      return OrvuErr::InternalError;
    }
    Path dir(base_path);
    // The old directory has to be out of the way before the whole_dir step creates a new one at
    // the same path; in the other order the new directory would be the one moved off.
    if (stale->moveToStale(dir) != 0) return OrvuErr::InternalError;
  }
  if (whole_dir) {
    ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(Path(base_path), true, is_casefold, true, replica_->fd());
    if (begun.err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to create dir={} err={}", base_path, OrvuErrToStr(begun.err));
      return begun.err;
    }
  }
  for (;;) {
    // Checked between packets, so a packet once begun is carried through, its attributes included.
    if (resync_rx::WorkerTerminating()) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Abort reysnc");
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr err = ResyncSingle(ctx);
    // OK means the end marker here, because an applied packet returns TryAgain.
    if (err == OrvuErr::OK) desynced_ = false;
    if (err != OrvuErr::TryAgain) return err;
  }
}

OrvuErr ResyncRawInodesMsgEx::ResyncSingle(RespCtx& ctx) {
  uint32_t len = 0;
  std::unique_ptr<char[]> body;
  if (OrvuErr err = resync_rx::RecvPacket(*sock_, kMaxPacketLen, &len, &body); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Refused a packet of len={} from master err={}", len, OrvuErrToStr(err));
    return err;
  }
  if (len == 0) return OrvuErr::OK;

  Decoder dec(body.get(), len);
  uint8_t kind = 0;
  dec.Get(kind);
  OrvuErr result = OrvuErr::OK;
  // A packet of directory names carries no relative path, so it has to branch off before one is
  // read.
  if (kind == kKindDirNames) {
    result = ResyncDentryDirs(ctx, dec);
  } else {
    std::string rel;
    dec % encdec::Str(rel, 1);
    if (!dec.Good()) {
      // A packet whose path cannot be read gets no reply of its own; the master sees only the
      // final one.
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master");
      return OrvuErr::InternalError;
    }
    Path joined;
    bool joinable = true;
    // Path throws on text it cannot accept. The exception is caught here so that a bad name
    // becomes an ordinary InvalidArgument reply rather than leaving the handler.
    try {
      joined = Path(base_path) / Path(rel);
    } catch (const std::invalid_argument& e) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "{}", e.what());
      joinable = false;
    }
    // Unknown kinds are sorted out first; 5, for example, ends here. The branches below then check
    // the joined path, not its two halves, because a harmless looking part can still lead to a
    // wrong place once joined.
    if (kind > kKindDirNames) {
      result = OrvuErr::InvalidArgument;
    } else if (!joinable) {
      result = OrvuErr::InvalidArgument;
    } else if (kind == kKindFile || kind == kKindDir) {
      // The shape asked for depends on the kind, so a directory packet cannot name a place meant
      // for an inode file, nor the other way round.
      const bool isdir = kind == kKindDir;
      result = ReplicaDir::IsValidPath(joined.str(), isdir ? ReplicaDir::Shape::kDir : ReplicaDir::Shape::kFile)
                   ? ResyncInode(ctx, joined, dec, isdir, true)
                   : RefusePath(joined.str());
    } else if (kind == kKindDentry) {
      result = ReplicaDir::IsValidPath(joined.str(), ReplicaDir::Shape::kDentry) ? ResyncDentry(ctx, joined, dec)
                                                                                   : RefusePath(joined.str());
    } else if (kind == kKindInlined) {
      result = ReplicaDir::IsValidPath(joined.str(), ReplicaDir::Shape::kDentry)
                   ? ResyncDentryName(ctx, joined, dec, true)
                   : RefusePath(joined.str());
    }
  }
  // The reply also follows failures. Only success is turned into TryAgain, which makes
  // ResyncStream ask for the next packet.
  SendResult(ctx, result);
  return result == OrvuErr::OK ? OrvuErr::TryAgain : result;
}

// Creates or reopens the inode at path and fills it. The packet holds a record and a delete flag;
// this stream carries no deletions, so a set flag counts as bad data. A directory's record is read
// to keep the decoder in step but is not written.
OrvuErr ResyncRawInodesMsgEx::ResyncInode(RespCtx& ctx, const Path& path, Decoder& dec, bool isdir, bool with_xattrs) {
  std::vector<char> record;
  bool isdel = false;
  if (!GetRecord(dec, record) || !GetFlag(dec, isdel) || isdel) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master delete={}", isdel);
    return OrvuErr::InternalError;
  }
  ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(path, isdir, false, false, replica_->fd());
  if (begun.err != OrvuErr::OK) return begun.err;
  if (!isdir) {
    if (OrvuErr err = begun.inode.SetContent(record.data(), record.size()); err != OrvuErr::OK) return err;
  }
  // The master sends the attributes right behind this packet when has_xattrs is set. An error
  // above returns with them unread, which is why the stream cannot continue after a failed packet.
  if (has_xattrs && with_xattrs) {
    if (OrvuErr err = ResyncInodeXattrs(ctx, begun.inode); err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to sync xattrs path={} err={}", path.str(), OrvuErrToStr(err));
      return err;
    }
  }
  return OrvuErr::OK;
}

// The hardlink flag precedes the record and decides whose content the record is: that of the name
// file itself, or that of a rof file which the name merely links to.
OrvuErr ResyncRawInodesMsgEx::ResyncDentry(RespCtx&, const Path& path, Decoder& dec) {
  bool hardlink = false;
  if (!GetFlag(dec, hardlink)) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master hardlink={}", hardlink);
    return OrvuErr::InternalError;
  }
  std::vector<char> record;
  bool isdel = false;
  if (!GetRecord(dec, record) || !GetFlag(dec, isdel) || isdel) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master delete={}", isdel);
    return OrvuErr::InternalError;
  }
  if (hardlink) return ResyncRofLinkedName(path, record);
  ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(path, false, false, true, replica_->fd());
  if (begun.err != OrvuErr::OK) return begun.err;
  return begun.inode.SetContent(record.data(), record.size());
}

// Writes the record into the rof file it belongs to and then links the name to that file. The
// record is decoded only to learn the entry id that gives the rof file's path; the bytes
// themselves are stored as received.
OrvuErr ResyncRawInodesMsgEx::ResyncRofLinkedName(const Path& path, const std::vector<char>& record) {
  DiskDentry dentry;
  DiskFileInode inode;
  const StoreDecodeParams p = LocalDecodeParams();
  DiskDentryAndFileInode view(dentry, inode, nullptr, nullptr, p.group_id, p.node_id, p.pattern_format);
  if (view.DecodeDentry(record.data(), static_cast<unsigned>(record.size())).err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to decode the rof-linked name path={}", path.str());
    return OrvuErr::InternalError;
  }
  // The entry id comes out of the packet and is about to become part of a path, so it must be a
  // single plain component. The path computed from it is checked again below.
  if (!ReplicaDir::IsComponent(dentry.eid)) return RefusePath(dentry.eid);
  // The rof file's path below the replica tree.
  const std::string rof = PersistFS::CalcRofInodePath(dentry.eid).substr(std::string("replica/").size());
  if (!ReplicaDir::IsValidPath(rof, ReplicaDir::Shape::kFile)) return RefusePath(rof);
  // Paths here are relative to the replica tree, as Link and isHardlink expect.
  const std::string name_path = base_path + "/" + path.back();
  // The rof file keeps its inode when it is there already (the rof area's stream may have come
  // first, or come later and write into it): only its record is set.
  ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(Path(rof), false, false, true, replica_->fd());
  if (begun.err != OrvuErr::OK) return begun.err;
  if (OrvuErr err = begun.inode.SetContent(record.data(), record.size()); err != OrvuErr::OK) return err;
  // The link is made last, so the name does not appear before the file behind it has its content.
  const int lerr = replica_->Link(rof, name_path);
  if (lerr == 0) return OrvuErr::OK;
  // A name that already exists is fine when it is a link of this same file, which lets a repeated
  // stream succeed. A name belonging to another file is an error and is left as it is.
  if (lerr == EEXIST && isHardlink(rof.c_str(), name_path.c_str())) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to link rof_path={} name_path={} err={}", rof, name_path,
           strerror(lerr));
  return lerr == EEXIST ? OrvuErr::InternalError : LinkErr(lerr);
}

// Handles a name whose inode record travels with it. Normally the record goes into the entry-id
// file of the same directory and the name becomes a link to it; with the name-only flag it goes
// into the name file and no link is made.
OrvuErr ResyncRawInodesMsgEx::ResyncDentryName(RespCtx& ctx, const Path& path, Decoder& dec, bool with_xattrs) {
  std::string eid;
  std::vector<char> record;
  dec % encdec::Str(eid, 1);
  if (!dec.Good() || !GetRecord(dec, record)) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  DiskDentry dentry;
  DiskFileInode inode;
  const StoreDecodeParams p = LocalDecodeParams();
  DiskDentryAndFileInode view(dentry, inode, nullptr, nullptr, p.group_id, p.node_id, p.pattern_format);
  // Decoding serves to validate the record and to fill dentry.is_rof, which picks the target
  // below. What is written later is the received record, not a new encoding of it.
  if (view.DecodeFileInode(record.data(), static_cast<unsigned>(record.size())).first != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to decode xattrs eid_path={}", path.str());
    return OrvuErr::InternalError;
  }
  const std::string name = path.back();
  const std::string name_path = base_path + "/" + name;
  // The name-only flag: the record belongs to the name file itself.
  const bool name_only = dentry.is_rof;
  std::string id_path;
  if (!name_only) {
    // Only to the entry-id file of this very directory.
    if (!ReplicaDir::IsComponent(eid)) return RefusePath(eid);
    // The directory part is taken from base_path and not from the packet: with base
    // "dentries/0/1/D" and entry id "E" the file is "E" in the kEidDirName directory below
    // "dentries/0/1/D".
    id_path = base_path + "/" + ReplicaDir::kEidDirName + "/" + eid;
    if (!ReplicaDir::IsValidPath(id_path, ReplicaDir::Shape::kFile)) return RefusePath(id_path);
  }
  const std::string& target = name_only ? name_path : id_path;
  ResyncHelper::Begun begun = ResyncHelper::BeginResyncFor(Path(target), false, false, true, replica_->fd());
  if (begun.err != OrvuErr::OK) return begun.err;
  if (OrvuErr err = begun.inode.SetContent(record.data(), record.size()); err != OrvuErr::OK) return err;
  // The attributes are taken off the socket before the link is tried, so the name appears only
  // once the inode is complete.
  if (has_xattrs && with_xattrs) {
    if (OrvuErr err = ResyncInodeXattrs(ctx, begun.inode); err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to sync xattrs eid_path={} err={}", target, OrvuErrToStr(err));
      return err;
    }
  }
  if (name_only) return OrvuErr::OK;
  const int lerr = replica_->Link(id_path, name_path);
  if (lerr == 0) return OrvuErr::OK;
  // As with rof files, an existing name is accepted only if it already leads to the file just
  // written.
  if (lerr == EEXIST && isHardlink(id_path.c_str(), name_path.c_str())) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to link eid_path={} name_path={} err={}", id_path, name_path,
           strerror(lerr));
  // EEXIST here means that the name belongs to a different file. Other errors go through LinkErr,
  // which reports a path through a link or out of the tree as InvalidArgument.
  return lerr == EEXIST ? OrvuErr::InternalError : LinkErr(lerr);
}

OrvuErr ResyncRawInodesMsgEx::ResyncDentryDirs(RespCtx&, Decoder& dec) {
  std::vector<std::string> names;
  dec % names;
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  return OrvuErr::OK;
}

// Reads attributes from the socket one at a time: TryAgain brings another name and value, OK marks
// the end of the list, and anything else is a failure.
OrvuErr ResyncRawInodesMsgEx::ResyncInodeXattrs(RespCtx&, ResyncingInode& inode) {
  for (;;) {
    std::string name;
    std::vector<char> value;
    const OrvuErr err = xattr::StreamXattrState::ReadNextXattr(sock_, name, value);
    // The clearing step needs the full list, so it runs only at the end; a list cut short leaves
    // it undone.
    if (err == OrvuErr::OK) return inode.ClearUnsetXAttrs();
    if (err != OrvuErr::TryAgain) return err;
    // Names arrive without the user prefix, and it has to be put back before the attribute is set.
    const std::string full = std::string(xattr::kUserXattrPrefix) + name;
    // The rest of the attribute stream stays unread: the stream ends with this packet.
    if (OrvuErr set = inode.SetXattr(full.c_str(), value.data(), value.size()); set != OrvuErr::OK) return set;
  }
}

// Tells whether two paths below the replica tree name the same file, which the link steps ask
// after EEXIST. A path that cannot be opened or examined gives false, so the caller reports an
// error rather than assuming a match.
bool ResyncRawInodesMsgEx::isHardlink(const char* id_path, const char* entry_path) {
  struct stat id_st;
  struct stat entry_st;
  // O_PATH gives a descriptor good enough for fstat without opening the file for reading, and
  // OpenBeneath resolves the path from the replica's descriptor, not from the working directory.
  const int id_fd = ReplicaDir::OpenBeneath(replica_->fd(), id_path, O_PATH);
  const int id_rc = id_fd >= 0 ? fstat(id_fd, &id_st) : -1;
  // OpenBeneath returns the negated errno on failure, so -2 becomes error 2 (ENOENT). After a
  // successful open the error would be fstat's, and it is saved before close can overwrite errno.
  const int id_err = id_fd >= 0 ? errno : -id_fd;
  if (id_fd >= 0) close(id_fd);
  if (id_rc != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to stat. id_path={}, sys_err={}", id_path, strerror(id_err));
    return false;
  }
  const int entry_fd = ReplicaDir::OpenBeneath(replica_->fd(), entry_path, O_PATH);
  const int entry_rc = entry_fd >= 0 ? fstat(entry_fd, &entry_st) : -1;
  const int entry_err = entry_fd >= 0 ? errno : -entry_fd;
  if (entry_fd >= 0) close(entry_fd);
  if (entry_rc != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to stat. entry_path={}, sys_err={}", entry_path,
             strerror(entry_err));
    return false;
  }
  // Names linked to one file share its inode number: 81 and 81 match, while 81 and 90 are two
  // files and the existing name is in conflict.
  if (id_st.st_ino != entry_st.st_ino) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr,
             "Fail to recheck inode of fsid/dentry. id_file_stat={}, entry_file_stat={}", id_st.st_ino,
             entry_st.st_ino);
    return false;
  }
  return true;
}
