#include "mds/net/handlers/locks/LockRequestTk.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "common/config/MetaConfig.h"
#include "common/net/message/FLockMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/MsgHelperLocking.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

namespace lock_tk {

namespace {

chunks::ChunkApp* App() { return chunks::ChunkApp::OfCurrentThread(); }

LockingNotifier* Notifier() {
  chunks::ChunkApp* app = App();
  return app != nullptr ? app->locking_notifier() : nullptr;
}

struct InodeIds {
  std::string peid;
  std::string eid;
  bool mirrored = false;
};

InodeIds IdsOf(FileInode& inode) {
  InodeIds ids;
  std::shared_lock lock(inode.inode_lock());
  ids.mirrored = (inode.disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
  ids.peid = inode.disk_inode().orig_peid;
  ids.eid = inode.eid();
  return ids;
}

}  // namespace

bool SenderMayLock(NetMessage::RespCtx& ctx, const char* what, uint32_t clientId, bool forwarded, bool mirrored) {
  if (forwarded) {
    // A mirrored forwarded copy is the framework's to check.
    if (mirrored || mirror_tk::IsFromMirrorBuddy(ctx)) return true;
    SenderCheck::LogRefused(what, ctx.peer(), ctx.sock());
    return false;
  }
  NodeType type = NodeType::kInvalid;
  uint32_t id = 0;
  mirror_tk::ConnPeer(ctx, &type, &id);
  if (type != NodeType::kClient || id == clientId) return true;
  SenderCheck::LogRefused(what, ctx.peer(), ctx.sock());
  return false;
}

namespace {

MetaConfig* Config() {
  AbstractApp* app = Thread::CurrentApp();
  return app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
}

}  // namespace

unsigned GrantableLockIdLen(unsigned bufLen) {
  // The longest ack id prefix a grant carries: "<secs>-<counter>-elck-", both 8 hex digits.
  LockGrantedMsg probe;
  probe.SetAckId("FFFFFFFF-FFFFFFFF-elck-");
  probe.granter_node_id = UINT32_MAX;
  const uint32_t overhead = probe.Serialize(nullptr, 0, nullptr);
  // Each of the two strings may take up to 3 bytes of padding more than the empty ones.
  const unsigned padded = overhead + 6;
  const unsigned room = std::min(bufLen, kMaxGrantDatagram);
  return room > padded ? (room - padded) / 2 : 0;
}

unsigned LockIdMaxLen() {
  MetaConfig* cfg = Config();
  if (cfg == nullptr) return kLockIdMaxLen;
  // A waiter whose grant could never be sent would wait for ever: such an id is refused instead.
  return std::min(cfg->lock_id_max_len.Val(), GrantableLockIdLen(cfg->conn_comm_bufsize.Val()));
}

unsigned WaitersPerClient() {
  MetaConfig* cfg = Config();
  return cfg != nullptr ? std::max(1u, cfg->lock_waiters_per_client.Val()) : kWaitersPerClient;
}

bool LockIdFits(NetMessage::RespCtx& ctx, const char* what, const std::string& lockId) {
  const unsigned cap = LockIdMaxLen();
  if (lockId.size() <= cap) return true;
  ORVU_LOG(LogTopic::kSessions, kLogWarn, "Refused {} lock id of len={} over max={} from={}", what,
           lockId.size(), cap, ctx.peer_name());
  return false;
}

void CountOp(NetMessage::RespCtx& ctx, MetaOpCounterTypes op, uint32_t userId) {
  StatsApp* stats = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* ops = stats != nullptr ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), op, userId);
  }
}

SessionHold::SessionHold(bool mirrored, uint32_t clientId) {
  chunks::ChunkApp* app = App();
  if (app == nullptr) return;
  store_ = mirrored ? app->mirrored_session_store() : app->session_store();
  if (store_ != nullptr) session_ = store_->RefSession(clientId, true);
}

SessionHold::~SessionHold() {
  if (session_ != nullptr) store_->UnrefSession(session_);
}

std::shared_ptr<FileInode> InodeOf(SessionFile& file) {
  if (file.fptr) return file.fptr;
  // A handle read back from a session image holds no inode yet.
  return InodeOfEntry(file.ei);
}

std::shared_ptr<FileInode> InodeOfEntry(EntryInfo& entry) {
  chunks::ChunkApp* app = App();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr) return nullptr;
  // Not counted as a use: a lock does not keep the file open.
  return store->RefFile(&entry, false, false, true, false, false).file;
}

OrvuErr Recover(EntryInfo& entry, uint32_t clientId, uint32_t sessionFileId, Session& session, SessionFile** out,
                bool rofSupport) {
  return MsgHelperLocking::trySesssionRecovery(&entry, clientId, sessionFileId, session.file_store(), out,
                                               rofSupport);
}

OrvuErr BumpFileVersion(FileInode& inode, EntryInfo& entry) {
  std::unique_lock lock(inode.inode_lock());
  inode.disk_inode().version += 1;
  return inode.SaveToDisk(&entry, true);
}

void NotifyGranted(FileInode& inode, LockEntryNotifyType type, const std::vector<EntryLockDetails>& granted) {
  if (granted.empty()) return;
  const InodeIds ids = IdsOf(inode);
  LockingNotifier* notifier = Notifier();
  if (notifier == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No lock notifier, granted locks not notified. eid={}, count={}", ids.eid,
             granted.size());
    return;
  }
  notifier->NotifyGrantedWaiters(type, ids.peid, ids.eid, ids.mirrored,
                                 std::list<EntryLockDetails>(granted.begin(), granted.end()));
}

void NotifyGranted(FileInode& inode, const std::vector<RangeLockDetails>& granted, bool windows) {
  if (granted.empty()) return;
  const InodeIds ids = IdsOf(inode);
  LockingNotifier* notifier = Notifier();
  if (notifier == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No lock notifier, granted locks not notified. eid={}, count={}", ids.eid,
             granted.size());
    return;
  }
  notifier->NotifyGrantedWaiters(ids.peid, ids.eid, ids.mirrored,
                                 std::list<RangeLockDetails>(granted.begin(), granted.end()), windows);
}

}  // namespace lock_tk
