#include "mds/net/handlers/rename/RenameDirTk.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/cluster/MsgRoutes.h"
#include "mds/kv/KillPoint.h"
#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/cluster/MirrorMapper.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/storage/StoreApp.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/MetaStore.h"
#include "mds/net/handlers/rename/RetryChain.h"

namespace rename_dir {

void BoundByPeerBudget(ReqRespArgs& args) { args.budget_ms = mirror_tk::MirrorRpcTimeoutMs(); }

bool SenderGaveUp(Socket* sock) {
  auto* stream = dynamic_cast<StandardSocket*>(sock);
  if (stream == nullptr) return false;
  char byte = 0;
  try {
    // Nothing readable: the sender still waits for the answer. Readable end of stream or a
    // reset: it is gone.
    (void)stream->RecvT(&byte, 1, MSG_PEEK | MSG_DONTWAIT, 0);
    return false;
  } catch (const SocketTimeoutException&) {
    return false;
  } catch (const SocketException&) {
    return true;
  }
}

OrvuErr CheckNotBelow(ParentLookup& lookup, DirAt start, const std::string& moved_id, unsigned max_steps) {
  DirAt at = std::move(start);
  std::unordered_set<std::string> seen;
  for (unsigned step = 0; step < max_steps; ++step) {
    if (at.id == moved_id) return OrvuErr::InvalidArgument;
    if (!seen.insert(at.id).second) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Met dir={} twice on the walk to the root", EscapeAuditText(at.id));
      return OrvuErr::InvalidArgument;
    }
    if (at.id.empty() || at.id == MetaTools::kRootDirId) return OrvuErr::OK;
    DirAt parent;
    const OrvuErr err = lookup.Parent(at, &parent);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to find parent of dir={} owner={} err={}",
               EscapeAuditText(at.id), at.owner, OrvuErrToStr(err));
      return err;
    }
    at = std::move(parent);
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Gave up walking to the root after {} steps below dir={}", max_steps,
           EscapeAuditText(at.id));
  return OrvuErr::InternalError;
}

namespace {

// Sends args.req, as the server itself, to dir's owner (its buddy group when mirrored) within the
// peer budget; the reply stays with args.
OrvuErr SendToOwner(const DirAt& dir, NodeStoreServers* nodes, MirrorMapper* groups, ReqRespArgs& args) {
  args.req->header().compat_flags = kCompatFlagDefault;
  args.req->set_user_id(0xFFFFFFFF);
  ReqRespNode target;
  target.id = dir.owner;
  target.node_store = nodes;
  if (dir.mirrored) target.group_map = groups;
  BoundByPeerBudget(args);
  return MsgLib::SendReqToNode(&target, &args);
}

// A stat (args.req) at dir's owner: OK with *resp the answer (owned by args), else the transport
// error or InternalError for an answer of another kind.
OrvuErr StatAtOwner(const DirAt& dir, NodeStoreServers* nodes, MirrorMapper* groups, ReqRespArgs& args,
                    StatRespMsg** resp) {
  const OrvuErr sent = SendToOwner(dir, nodes, groups, args);
  if (sent != OrvuErr::OK) return sent;
  *resp = dynamic_cast<StatRespMsg*>(args.resp_msg);
  return *resp != nullptr ? OrvuErr::OK : OrvuErr::InternalError;
}

}  // namespace

OrvuErr StoreParentLookup::Parent(const DirAt& dir, DirAt* parent) {
  const bool local = dir.owner == (dir.mirrored ? local_group_ : local_id_);
  parent->mirrored = dir.mirrored;
  if (local) {
    if (store_ == nullptr) return OrvuErr::InternalError;
    DirRefOut ref = store_->RefDir(dir.id, dir.mirrored, true, false);
    if (!ref.dir) return ref.err;
    ref.dir->GetParentInfo(&parent->id, &parent->owner);
    return OrvuErr::OK;
  }
  // The owner reads a directory by its own id; a parent id only keeps the request from being
  // taken for the root's, which the walk never asks about.
  StatMsg req(EntryInfo(dir.owner, dir.id, dir.id, "", DirEntryType::kDirectory,
                        dir.mirrored ? EntryInfo::kFlagMirrored : 0));
  req.AddFeatureFlag(StatMsg::kFlagParentInfo);
  ReqRespArgs args(nullptr, &req, StatMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  StatRespMsg* resp = nullptr;
  const OrvuErr sent = StatAtOwner(dir, nodes_, groups_, args, &resp);
  if (sent != OrvuErr::OK) return sent;
  if (resp->result != OrvuErr::OK) return resp->result;
  // Without the parent fields the answer cannot say where the walk goes on.
  if (!resp->IsFeatureFlagSet(StatRespMsg::kFlagParentInfo)) return OrvuErr::InternalError;
  parent->id = resp->parent_entry_id;
  parent->owner = resp->parent_owner_node_id;
  return OrvuErr::OK;
}

uint64_t RetryDelayMs(unsigned attempt) {
  if (attempt <= 1) return 1000;
  if (attempt == 2) return 5000;
  if (attempt == 3) return 30000;
  return 60000;
}

namespace {

EntryInfo DirInfo(const DirAt& dir) {
  // The owner reads the directory by its own id; the parent id only keeps it from being taken for
  // the root.
  return EntryInfo(dir.owner, dir.id, dir.id, dir.id, DirEntryType::kDirectory,
                   dir.mirrored ? EntryInfo::kFlagMirrored : 0);
}

OrvuErr IntReply(NetMessage* reply) {
  auto* resp = dynamic_cast<SimpleIntMsg*>(reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

std::mutex& LiveMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& LiveIds() {
  static std::set<std::string> ids;
  return ids;
}

}  // namespace

OrvuErr NodeMovePeers::SetParent(const DirAt& moved, const std::string& name, const DirAt& parent) {
  UpdateDirParentMsg req;
  req.ei = EntryInfo(moved.owner, parent.id, moved.id, name, DirEntryType::kDirectory,
                     moved.mirrored ? EntryInfo::kFlagMirrored : 0);
  req.parent_node = parent.owner;
  ReqRespArgs args(nullptr, &req, UpdateDirParentMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = SendToOwner(moved, nodes_, groups_, args);
  if (sent != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mds. node_id={}", moved.owner);
    return sent;
  }
  const OrvuErr result = IntReply(args.resp_msg);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to update parent entry id. rename_dir_entry_info={}, node_id={}, err={}",
             EscapeAuditText(moved.id), moved.owner, OrvuErrToStr(result));
  }
  return result;
}

OrvuErr NodeMovePeers::Insert(const DirAt& dir, const std::string& name, const std::vector<char>& record,
                              const DirAt& from, const std::string& old_name) {
  MovingDirInsertMsg req;
  req.ei = DirInfo(dir);
  req.new_name = name;
  req.serial_buf = record;
  req.from_dir = DirInfo(from);
  req.old_name = old_name;
  req.AddFeatureFlag(MovingDirInsertMsg::kMovingDirInsertFullTimestamps);
  ReqRespArgs args(nullptr, &req, MovingDirInsertMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = SendToOwner(dir, nodes_, groups_, args);
  return sent != OrvuErr::OK ? sent : IntReply(args.resp_msg);
}

OrvuErr NodeMovePeers::Withdraw(const DirAt& dir, const std::string& name, const std::string& expect_id) {
  RmDirEntryMsg req;
  req.parent_info = DirInfo(dir);
  req.entry_name = name;
  if (!expect_id.empty()) {
    req.expect_id = expect_id;
    req.AddFeatureFlag(RmDirEntryMsg::kFlagExpectId);
  }
  ReqRespArgs args(nullptr, &req, RmDirEntryMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = SendToOwner(dir, nodes_, groups_, args);
  const OrvuErr result = sent != OrvuErr::OK ? sent : IntReply(args.resp_msg);
  if (result == OrvuErr::DontExist) return OrvuErr::OK;
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to withdraw moved dir name={} peid={} node_id={} err={}",
             EscapeAuditText(name), EscapeAuditText(dir.id), dir.owner, OrvuErrToStr(result));
  }
  return result;
}

OrvuErr NodeMovePeers::HoldsFile(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) {
  *holds = false;
  StatMsg req(EntryInfo(dir.owner, dir.id, id, name, DirEntryType::kRegularFile,
                        EntryInfo::kFlagInlined | (dir.mirrored ? EntryInfo::kFlagMirrored : 0)));
  ReqRespArgs args(nullptr, &req, StatMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  StatRespMsg* resp = nullptr;
  const OrvuErr sent = StatAtOwner(dir, nodes_, groups_, args, &resp);
  if (sent != OrvuErr::OK) return sent;
  if (resp->result == OrvuErr::DontExist) return OrvuErr::OK;
  if (resp->result != OrvuErr::OK) return resp->result;
  *holds = true;
  return OrvuErr::OK;
}

OrvuErr NodeMovePeers::HoldsName(const DirAt& dir, const std::string& name, const std::string& id, bool* holds) {
  *holds = false;
  // A lookup with no intent: the owner answers from the directory's names, under no entry lock.
  LookupIntentMsg req;
  req.pei = DirInfo(dir);
  req.name = name;
  ReqRespArgs args(nullptr, &req, LookupIntentMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = SendToOwner(dir, nodes_, groups_, args);
  if (sent != OrvuErr::OK) return sent;
  auto* resp = dynamic_cast<LookupIntentRespMsg*>(args.resp_msg);
  if (resp == nullptr) return OrvuErr::InternalError;
  if (resp->lookup_result == OrvuErr::DontExist) return OrvuErr::OK;
  // A renamed-open name is answered so, with its entry.
  if (resp->lookup_result != OrvuErr::OK && resp->lookup_result != OrvuErr::RofFile)
    return resp->lookup_result;
  *holds = resp->ei.entry_id == id;
  return OrvuErr::OK;
}

namespace {

// The open-file road's end: the source name goes (the inode stays) and the inode, kept here,
// becomes a renamed-open inode, as the handler's own commit does. Also the second half alone,
// for a move whose source name went before a crash.
OrvuErr FinishOpenFileMove(MetaStore& store, std::shared_ptr<DirInode>& dir, const MoveIntent& intent) {
  const bool mirrored = (intent.flags & MoveIntent::kFromMirrored) != 0;
  EntryInfo file(intent.from_owner, intent.from_id, intent.moved_id, intent.old_name,
                 DirEntryType::kRegularFile,
                 EntryInfo::kFlagInlined | (mirrored ? EntryInfo::kFlagMirrored : 0));
  auto [found, dentry] = dir->GetDentry(intent.old_name);
  if (found != OrvuErr::OK && found != OrvuErr::DontExist) return found;
  if (found == OrvuErr::OK && dentry && dentry->eid() == intent.moved_id) {
    file = dentry->FetchEi(intent.from_id);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finish open file move whose insert landed file={} name={} to={}",
             EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name),
             EscapeAuditText(intent.to_id));
    const OrvuErr removed = dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, "");
    if (removed != OrvuErr::OK) return removed;
  }
  const OrvuErr moved = store.FinishRofTransfer(intent.moved_id, mirrored);
  if (moved != OrvuErr::OK) return moved;
  FileRefOut ref = store.RefFile(dir, &file, false, false);
  if (!ref.file) return OrvuErr::OK;
  {
    std::shared_lock lock(ref.file->inode_lock());
    if (ref.file->is_rof()) return OrvuErr::OK;
  }
  std::shared_ptr<FileInode> inode = ref.file;
  return store.TransferToRofFiles(dir, inode, file);
}

}  // namespace

OrvuErr FinishFileMove(MetaStore& store, const MoveIntent& intent) {
  DirRefOut src = store.RefDir(intent.from_id, (intent.flags & MoveIntent::kFromMirrored) != 0, true, false);
  if (!src.dir) return src.err == OrvuErr::DontExist ? OrvuErr::OK : src.err;
  if ((intent.flags & MoveIntent::kOpenRoad) != 0) return FinishOpenFileMove(store, src.dir, intent);
  auto [found, dentry] = src.dir->GetDentry(intent.old_name);
  if (found == OrvuErr::DontExist || (found == OrvuErr::OK && (!dentry || dentry->eid() != intent.moved_id))) {
    return OrvuErr::OK;
  }
  if (found != OrvuErr::OK) return found;
  EntryInfo file = dentry->FetchEi(intent.from_id);
  MetaStore::UnlinkContext u(src.dir, intent.old_name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0,
                             0);
  // The data went with the file: nothing is queued for collection here.
  u.save_disposal = false;
  u.check_recycle = false;
  u.dentry = dentry;
  u.entry = &file;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finish file move whose insert landed file={} name={} to={}",
           EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id));
  return store.UnlinkFile(u);
}

OrvuErr UndoMove(MovePeers& peers, const MoveIntent& intent, const std::vector<char>& record) {
  const DirAt to{intent.to_id, intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0};
  const DirAt from{intent.from_id, intent.from_owner, (intent.flags & MoveIntent::kFromMirrored) != 0};
  const DirAt moved{intent.moved_id, intent.moved_owner, (intent.flags & MoveIntent::kMovedMirrored) != 0};
  const OrvuErr probe = peers.Insert(to, intent.new_name, record, from, intent.old_name);
  if (probe == OrvuErr::OK) {
    const OrvuErr withdrawn = peers.Withdraw(to, intent.new_name, intent.moved_id);
    if (withdrawn != OrvuErr::OK) return withdrawn;
  } else if (probe != OrvuErr::AlreadyExist && probe != OrvuErr::DontExist && probe != OrvuErr::PermissionDenied &&
             probe != OrvuErr::InvalidArgument) {
    // Not known whether the name holds the directory: the record stays for another try.
    return probe;
  }
  const OrvuErr parent = peers.SetParent(moved, intent.old_name, from);
  return parent == OrvuErr::DontExist ? OrvuErr::OK : parent;
}

OrvuErr UndoFileMove(MovePeers& peers, const MoveIntent& intent) {
  const DirAt to{intent.to_id, intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0};
  const OrvuErr withdrawn = peers.Withdraw(to, intent.new_name, intent.moved_id);
  // The destination directory gone takes the name with it.
  return withdrawn == OrvuErr::DontExist ? OrvuErr::OK : withdrawn;
}

OrvuErr ResolveMove(MovePeers& peers, MetaStore& store, const MoveIntent& intent, bool* committed) {
  if (committed != nullptr) *committed = false;
  const bool file = (intent.flags & MoveIntent::kFileMove) != 0;
  DirRefOut src = store.RefDir(intent.from_id, (intent.flags & MoveIntent::kFromMirrored) != 0, true, false);
  if (!src.dir && src.err != OrvuErr::DontExist) return src.err;
  std::shared_ptr<Dentry> dentry;
  if (src.dir) {
    auto [found, d] = src.dir->GetDentry(intent.old_name);
    if (found != OrvuErr::OK && found != OrvuErr::DontExist) return found;
    if (found == OrvuErr::OK && d && d->eid() == intent.moved_id) dentry = d;
  }
  if (file && (intent.flags & MoveIntent::kFateAtFarEnd) != 0) {
    const DirAt to{intent.to_id, intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0};
    bool holds = false;
    // A moved dentry alone names an inode of this server: its owner knows only the name's id.
    const OrvuErr asked = (intent.flags & MoveIntent::kOpenRoad) != 0
                              ? peers.HoldsName(to, intent.new_name, intent.moved_id, &holds)
                              : peers.HoldsFile(to, intent.new_name, intent.moved_id, &holds);
    if (asked != OrvuErr::OK) return asked;
    if (!holds) return OrvuErr::OK;
    if (committed != nullptr) *committed = true;
    return FinishFileMove(store, intent);
  }
  // A decided end holds whatever the source name shows since.
  if ((intent.flags & MoveIntent::kDecidedUndo) != 0) {
    if (file) return UndoFileMove(peers, intent);
    if (!dentry) {
      // The name went after the failed move was answered (the directory was removed): only the
      // far name goes, while it holds the directory.
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Undo failed dir move dir={} name={} to={}",
               EscapeAuditText(intent.moved_id), EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id));
      const DirAt to{intent.to_id, intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0};
      const OrvuErr withdrawn = peers.Withdraw(to, intent.new_name, intent.moved_id);
      if (withdrawn != OrvuErr::OK && withdrawn != OrvuErr::DontExist) return withdrawn;
      const DirAt moved{intent.moved_id, intent.moved_owner, (intent.flags & MoveIntent::kMovedMirrored) != 0};
      const DirAt from{intent.from_id, intent.from_owner, (intent.flags & MoveIntent::kFromMirrored) != 0};
      // Its parent stays the source directory, which named it last.
      const OrvuErr parent = peers.SetParent(moved, intent.old_name, from);
      return parent == OrvuErr::DontExist ? OrvuErr::OK : parent;
    }
  }
  const bool commit = (intent.flags & MoveIntent::kDecidedCommit) != 0 ||
                      ((intent.flags & MoveIntent::kDecidedUndo) == 0 && !dentry);
  if (commit && dentry && (intent.flags & MoveIntent::kFromMirrored) != 0) {
    // Decided committed by a master whose removal of the source name this member never got (it
    // became master before the forwarded rename came): the name goes here too.
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finish committed move here too entry={} name={}",
             EscapeAuditText(intent.moved_id), EscapeAuditText(intent.old_name));
    const OrvuErr removed = file ? FinishFileMove(store, intent) : src.dir->UnlinkSubDir(intent.old_name, "").first;
    if (removed != OrvuErr::OK && removed != OrvuErr::DontExist) return removed;
  }
  if (commit) dentry.reset();
  if (dentry && file) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Undo unfinished file move file={} name={} to={}",
             EscapeAuditText(intent.moved_id), EscapeAuditText(intent.old_name), EscapeAuditText(intent.to_id));
    return UndoFileMove(peers, intent);
  }
  if (committed != nullptr) *committed = !dentry;
  // The source name is gone: the file's move committed and its new name holds it. A dentry's
  // move may have lost its inode's transfer to a crash after the name went.
  if (file) return (intent.flags & MoveIntent::kOpenRoad) != 0 ? FinishFileMove(store, intent) : OrvuErr::OK;
  if (dentry) {
    std::vector<char> record(MovingDirInsertMsg::kMaxRecordLen);
    auto [encoded, len] = dentry->EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    if (encoded != OrvuErr::OK) return OrvuErr::ArgumentTooLarge;
    record.resize(len);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Undo unfinished dir move dir={} name={} to={}",
             EscapeAuditText(intent.moved_id), EscapeAuditText(intent.old_name), EscapeAuditText(intent.to_id));
    return UndoMove(peers, intent, record);
  }
  // The source name is gone, so the move committed: its new name is the one that holds.
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finish dir move dir={} name={} to={}", EscapeAuditText(intent.moved_id),
           EscapeAuditText(intent.new_name), EscapeAuditText(intent.to_id));
  // A kill between the removal of the source name and the save of the source's counts left a
  // subdirectory counted that is gone: the source is counted again from its names.
  if (src.dir) {
    const OrvuErr recounted = src.dir->RefreshDentNr();
    if (recounted != OrvuErr::OK) return recounted;
  }
  const DirAt moved{intent.moved_id, intent.moved_owner, (intent.flags & MoveIntent::kMovedMirrored) != 0};
  const DirAt to{intent.to_id, intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0};
  const OrvuErr parent = peers.SetParent(moved, intent.new_name, to);
  return parent == OrvuErr::DontExist ? OrvuErr::OK : parent;
}

void KillPoint(const char* name) {
  // The crash harness arms the points of every road through ORVU_KILL_POINT.
  kv::KillPoint(name);
#ifdef ORVU_TEST_HOOKS
  const char* at = std::getenv("ORVU_TEST_KILL_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Kill point {} reached", name);
    ::raise(SIGKILL);
  }
#else
  (void)name;
#endif
}

void MarkLive(const std::string& id, bool live) {
  std::lock_guard lock(LiveMutex());
  if (live) {
    LiveIds().insert(id);
  } else {
    LiveIds().erase(id);
  }
}

bool Claim(const std::string& id) {
  std::lock_guard lock(LiveMutex());
  return LiveIds().insert(id).second;
}

bool DecideOne(MetaStore& store, MoveIntentStore& records, const std::string& id, MoveIntent* intent);

namespace {

// Releases a claim however the attempt under it ends.
class ClaimRelease {
 public:
  explicit ClaimRelease(const std::string& id) : id_(id) {}
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  ~ClaimRelease() { MarkLive(id_, false); }

 private:
  const std::string& id_;
};

// Resolves the claimed record id and removes it (among the done ones when committed); OK when
// it went.
OrvuErr ResolveClaimed(MovePeers& peers, MetaStore& store, MoveIntentStore& records, const std::string& id,
                       MoveIntent intent) {
  // Test builds: holds open the time before a recorded move is resolved.
  kv::PausePoint("dir-move-resolve");
  // The first look fixes the end a crash left open, before the peers are asked (a change of the
  // source name after it, by a request that did not wait for this record, decides nothing).
  if (!DecideOne(store, records, id, &intent)) return OrvuErr::TryAgain;
  bool committed = false;
  const OrvuErr err = ResolveMove(peers, store, intent, &committed);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dir move record id={} dir={} not resolved yet err={}", id,
             EscapeAuditText(intent.moved_id), OrvuErrToStr(err));
    return err;
  }
  return committed ? records.MarkDone(id, MoveIntentStore::kDoneKept, true) : records.Remove(id);
}

}  // namespace

Owns OwnsByGroupMap(const MoveIntent& intent, MirrorMapper* groups, uint32_t local_node_id) {
  if ((intent.flags & MoveIntent::kFromMirrored) == 0) return Owns::kMine;
  const uint16_t master = groups != nullptr ? groups->GetGroup(static_cast<uint16_t>(intent.from_owner)).master : 0;
  if (master == 0) return Owns::kNotKnown;
  return master == local_node_id ? Owns::kMine : Owns::kNotMine;
}

Owns OwnsWithEveryStepHere(const MoveIntent& intent, MirrorMapper* groups, uint32_t local_node_id,
                           uint32_t own_group) {
  if (OwnsByGroupMap(intent, groups, local_node_id) != Owns::kMine) return Owns::kNotMine;
  auto here = [own_group, local_node_id](uint32_t owner, bool mirrored) {
    return mirrored ? own_group != 0 && owner == own_group : owner == local_node_id;
  };
  // The group's file moves are settled on their own road.
  const bool steps_here = (intent.flags & MoveIntent::kFromMirrored) != 0 && intent.from_owner == own_group &&
                          (intent.flags & MoveIntent::kFileMove) == 0 &&
                          here(intent.to_owner, (intent.flags & MoveIntent::kToMirrored) != 0) &&
                          here(intent.moved_owner, (intent.flags & MoveIntent::kMovedMirrored) != 0);
  return steps_here ? Owns::kMine : Owns::kNotMine;
}

OrvuErr SendToOwnSecondary(SyncRedoLogMsg& req, uint32_t* group) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MirrorCommEnv& env = mirror_tk::Env();
  ReqRespNode target;
  target.id = app != nullptr ? app->own_mirror_group_id() : 0;
  target.node_store = env.mds_nodes();
  target.group_map = env.mds_mirror_map();
  target.to_secondary = true;
  *group = target.id;
  if (app == nullptr || target.node_store == nullptr) return OrvuErr::InternalError;
  ReqRespArgs args(nullptr, &req, SyncRedoLogMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  BoundByPeerBudget(args);
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  return sent != OrvuErr::OK ? sent : IntReply(args.resp_msg);
}

OrvuErr CopyToSecondary(CopyOp op, const std::string& id, const MoveIntent& intent) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MirrorCommEnv& env = mirror_tk::Env();
  if (app == nullptr) return OrvuErr::InternalError;
  // Only the master's records are copied; the secondary keeps what it is sent.
  if (OwnsByGroupMap(intent, env.mds_mirror_map(), app->local_node_id()) != Owns::kMine) return OrvuErr::OK;
  // A running job copies the records whole at its end; the store's hold of the resync's gate
  // keeps this change before that copy (the job holds the gate from its listing until it no
  // longer runs), so it is in the copy and needs no mark: one would outlive the job's clean end
  // and start another job.
  if (env.mirror_resync_running()) return OrvuErr::OK;
  SyncRedoLogMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.AddFeatureFlag(SyncRedoLogMsg::kSyncRedoLogMoveRecord);
  req.op = op == CopyOp::kPut ? SyncRedoLogMsg::kOpPut
                              : (op == CopyOp::kRemove ? SyncRedoLogMsg::kOpDelete : SyncRedoLogMsg::kOpMoveDone);
  req.key = id;
  const std::vector<char> bytes = intent.Encode();
  req.val.assign(bytes.begin(), bytes.end());
  uint32_t group = 0;
  const OrvuErr result = SendToOwnSecondary(req, &group);
  if (result == OrvuErr::OK) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to copy move record to the secondary id={} group={} err={}", id,
           group, OrvuErrToStr(result));
  // As every mirrored change the secondary missed: the pair needs a resync before it may
  // switch, and the move goes on.
  return MirrorCommTk::SetMirrorNeedsResync(false, "move record") ? OrvuErr::OK : OrvuErr::RpcSendFailed;
}

unsigned ResolveRecordedMoves(MovePeers& peers, MetaStore& store, const std::string& meta_dir,
                              const OwnsRecord& owns) {
  MoveIntentStore records(meta_dir);
  unsigned left = 0;
  for (const std::string& id : records.List()) {
    // A move in flight, or a rename settling it: theirs, and theirs to hand back if it stays.
    if (!Claim(id)) continue;
    const ClaimRelease release(id);
    MoveIntent intent;
    const OrvuErr read = records.Read(id, &intent);
    // Gone meanwhile: a rename settled it between the listing and the claim.
    if (read == OrvuErr::DontExist) continue;
    const Owns whose = read == OrvuErr::OK && owns ? owns(intent) : Owns::kMine;
    if (whose != Owns::kMine) {
      if (whose == Owns::kNotKnown) ++left;
      continue;
    }
    if (read != OrvuErr::OK || ResolveClaimed(peers, store, records, id, intent) != OrvuErr::OK) ++left;
  }
  return left;
}

OrvuErr SettleOpenMovesOf(MovePeers& peers, MetaStore& store, const std::string& meta_dir, const std::string& from_id,
                          const std::string& name, bool* named) {
  MoveIntentStore records(meta_dir);
  // The index names every open record of the name, and perhaps some that went or changed: the
  // file read under the claim decides.
  const std::vector<std::string> open = records.OpenOf(from_id, name);
  if (named != nullptr) *named = !open.empty();
  for (const std::string& id : open) {
    if (!Claim(id)) return OrvuErr::TryAgain;
    OrvuErr settled = OrvuErr::OK;
    {
      const ClaimRelease release(id);
      MoveIntent intent;
      // Gone (or damaged: it names nothing this request could be told apart from), or of another
      // name now.
      if (records.Read(id, &intent) != OrvuErr::OK) continue;
      if (intent.from_id != from_id || intent.old_name != name) continue;
      settled = ResolveClaimed(peers, store, records, id, intent);
    }
    if (settled != OrvuErr::OK) {
      // Released first: the pass this asks for must find it free.
      RetryRecordedMovesLater();
      return OrvuErr::TryAgain;
    }
  }
  return OrvuErr::OK;
}

bool DecideOne(MetaStore& store, MoveIntentStore& records, const std::string& id, MoveIntent* intent) {
  if ((intent->flags & (MoveIntent::kDecidedUndo | MoveIntent::kDecidedCommit | MoveIntent::kFateAtFarEnd)) != 0) {
    return true;
  }
  DirRefOut src = store.RefDir(intent->from_id, (intent->flags & MoveIntent::kFromMirrored) != 0, true, false);
  if (!src.dir && src.err != OrvuErr::DontExist) return false;
  bool holds = false;
  if (src.dir) {
    auto [found, d] = src.dir->GetDentry(intent->old_name);
    if (found != OrvuErr::OK && found != OrvuErr::DontExist) return false;
    holds = found == OrvuErr::OK && d && d->eid() == intent->moved_id;
  }
  // The source name's removal is the commit point: still there, the move never committed. A
  // file's insert may have landed over another file, which taking it back would lose: where
  // the source is not mirrored, the far end decides.
  const bool file = (intent->flags & MoveIntent::kFileMove) != 0;
  const bool far_decides = holds && file && (intent->flags & MoveIntent::kFromMirrored) == 0;
  intent->flags |=
      far_decides ? MoveIntent::kFateAtFarEnd : (holds ? MoveIntent::kDecidedUndo : MoveIntent::kDecidedCommit);
  if (records.Update(id, *intent) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fix the end of move record id={} dir={}", id,
             EscapeAuditText(intent->moved_id));
    return false;
  }
  return true;
}

void ScheduleRecovery(RetryChain& chain, const Scheduler& scheduler, std::function<unsigned()> resolve, bool now) {
  if (!scheduler) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No timer to resolve recorded dir moves");
    return;
  }
  chain.Arm(
      [scheduler](uint64_t ms, std::function<void()> task) {
        if (scheduler(ms, std::move(task))) return true;
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Could not schedule the recovery of dir moves");
        return false;
      },
      std::move(resolve),
      [](unsigned left, unsigned retry) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dir moves still to resolve count={} retry={}", left, retry - 1);
      },
      now);
}

}  // namespace rename_dir
