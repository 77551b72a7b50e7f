/*
 * Sets the root directory's case-folding and, when asked, turns the root into a directory owned by
 * a mirror group. Process tests ownership, then the sender, then applies case-folding and
 * mirroring in that order, each only if the step before succeeded, and sends one reply at the end.
 * SetMirroring holds a process-wide mutex around the whole change, which goes from the disk (two
 * renames) to the root object, the node registry and last the management node, and is rolled back
 * when a step fails.
 */
#include "mds/net/handlers/mkfs/MakeFileSystemMsgEx.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreSys.h"
#include "mds/sync/SyncApp.h"

namespace {

// Two requests must never move the root at the same time.
std::mutex mirroring_mutex;

// The item's path in the plain or the mirrored tree, below the metadata directory (the working
// directory when the application names none).
std::string RootItemPath(bool inode, bool mirrored) {
  const std::string rel = inode ? PersistFS::CalcInodePath(MetaTools::kRootDirId, mirrored)
                                : PersistFS::CalcDirDentriesPath(MetaTools::kRootDirId, mirrored);
  StoreApp* app = StoreApp::OfCurrentThread();
  const std::string meta = app != nullptr ? app->meta_dir() : std::string();
  // Without a metadata directory the path stays relative; with /srv/meta and a relative part a/b
  // it becomes /srv/meta/a/b.
  return Path(meta.empty() ? rel : meta + "/" + rel).str();
}

OrvuErr MoveRootItem(bool inode, bool revert) {
  const std::string plain = RootItemPath(inode, false);
  const std::string mirrored = RootItemPath(inode, true);
  // A missing parent makes the rename fail, which is reported below.
  if (!revert) (void)StorageTk::CreatePathOnDisk(Path(mirrored), true);
  const int rc = revert ? storesys::Rename(mirrored, plain) : storesys::Rename(plain, mirrored);
  if (rc == 0) return OrvuErr::OK;
  // Saved at once, because the logging calls below may change errno.
  const int err = errno;
  if (inode) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to move root inode. sys_err={}", strerror(err));
  } else {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to move root directory. sys_err={}", strerror(err));
  }
  return OrvuErr::InternalError;
}

void ClearMirrored(DirInode& root) {
  if (OrvuErr err = root.SetIsMirrored(false); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr,
             "Failed to revert mirror setting either, your filesystem is now corrupt, err={}", OrvuErrToStr(err));
  }
}

bool IsCaseFolded(DirInode& root) {
  std::shared_lock lock(root.lock());
  return (root.disk_inode().feature_flags & DiskDirInode::kFlagCasefold) != 0;
}

}  // namespace

bool MakeFileSystemMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Received a MakeFileSystemMsg, meta_type={}, casefold={}. from={}",
           meta_type, casefold, ctx.peer_name());
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app != nullptr ? app->root_dir() : nullptr;
  const uint32_t local = app != nullptr ? app->local_node_id() : 0;
  OrvuErr result = OrvuErr::OK;

  // A thread without a StoreApp or a root also ends here, as NotOwner, so the later branches can
  // use app and root without a null test.
  if (!root || root->GetOwnerMds() != local) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "This node does not own the root directory");
    result = OrvuErr::NotOwner;
  } else if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("MakeFileSystemMsg", ctx.peer(), ctx.sock());
    result = OrvuErr::PermissionDenied;
  } else {
    // The change is made only when the flag differs, so repeating a request does not save the root
    // again.
    if (casefold != IsCaseFolded(*root)) {
      OrvuErr err = OrvuErr::OK;
      // SetCaseFold can fail and leave err at OK; InternalError then keeps the failure from being
      // answered as success.
      if (!root->SetCaseFold(casefold, err)) result = err == OrvuErr::OK ? OrvuErr::InternalError : err;
    }
    if (result == OrvuErr::OK && meta_type == kMetaTypeMirrored) {
      bool primary = false;
      MirrorMapper* groups = app->mds_mirror_map();
      // Only the role is wanted here, not the group id. Without a mapper primary stays false and
      // the request is refused.
      if (groups != nullptr) (void)groups->group_id(static_cast<uint16_t>(local), &primary);
      if (!primary) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "This node is not the master root node");
        result = OrvuErr::InternalError;
      } else {
        result = SetMirroring();
        // SetMirroring also gives OK for a root that was mirrored before, so such a request asks
        // for a full resync again.
        if (result == OrvuErr::OK) {
          // The secondary has none of the moved tree yet: it needs all of it.
          (void)MirrorCommTk::SetMirrorNeedsResync(true, "ignore");
        } else {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirroring.");
        }
      }
    }
  }

  ctx.SendResponse(MakeFileSystemRespMsg(static_cast<uint32_t>(result)));
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finish the make file system. err={}", OrvuErrToStr(result));
  return true;
}

OrvuErr MakeFileSystemMsgEx::SetMirroring() {
  std::lock_guard<std::mutex> lock(mirroring_mutex);
  return SetMirroringLocked();
}

// The caller must hold mirroring_mutex. A request that waited for it finds the root already
// mirrored and returns OK without moving anything. Whether this node is the group's primary is not
// tested here; Process does that first.
OrvuErr MakeFileSystemMsgEx::SetMirroringLocked() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app != nullptr ? app->root_dir() : nullptr;
  if (!root) return OrvuErr::InternalError;
  const uint32_t local = app->local_node_id();
  {
    std::shared_lock rlock(root->lock());
    if (root->IsMirrored()) return OrvuErr::OK;
  }

  if (MoveRootInode(false) != OrvuErr::OK) return OrvuErr::InternalError;
  // The inode file has moved by now, so a failure here takes it back; the flag and the owner are
  // still unchanged.
  if (MoveRootDir(false) != OrvuErr::OK) {
    (void)MoveRootInode(true);
    return OrvuErr::InternalError;
  }
  // Every later failure puts the inode file, the dentries directory and the flag back; the
  // live root never points at an empty tree.
  auto undo = [&] {
    (void)MoveRootInode(true);
    (void)MoveRootDir(true);
    // The owner and the registry are not restored here: the failures that come after those changes
    // do it themselves.
    ClearMirrored(*root);
  };

  if (OrvuErr err = root->SetIsMirrored(true); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to set mirror state on root inode err={}", OrvuErrToStr(err));
    undo();
    return OrvuErr::SaveError;
  }

  bool primary = false;
  MirrorMapper* groups = app->mds_mirror_map();
  const uint16_t group = groups != nullptr ? groups->group_id(static_cast<uint16_t>(local), &primary) : 0;

  // Group 0 means that this node has no group. Otherwise the owner changes from a node id to a
  // group id: on node 3 in group 7 it goes from 3 to 7, and a later failure writes 3 again.
  if (group == 0 || !root->SetOwnerMds(group)) {
    undo();
    return OrvuErr::InternalError;
  }
  NodeStoreServers* registry = app->mds_nodes();
  if (registry == nullptr || !registry->SetRootNodeID(group, true, true)) {
    undo();
    (void)root->SetOwnerMds(local);
    return OrvuErr::InternalError;
  }
  // Management is told last, when all local steps have succeeded, so a refusal is undone locally
  // and needs no second message.
  if (OrvuErr err = informMgmt(group); err != OrvuErr::OK) {
    undo();
    (void)root->SetOwnerMds(local);
    (void)registry->SetRootNodeID(local, true, false);
    return err;
  }
  return OrvuErr::OK;
}

OrvuErr MakeFileSystemMsgEx::MoveRootInode(bool revert) { return MoveRootItem(true, revert); }

OrvuErr MakeFileSystemMsgEx::MoveRootDir(bool revert) { return MoveRootItem(false, revert); }

OrvuErr MakeFileSystemMsgEx::informMgmt(uint16_t rootNodeId) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = app != nullptr ? app->RefMasterMgr(app->conn_mds_port_udp()) : nullptr;
  if (!mgr) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to reference master mgr");
    return OrvuErr::RpcSendFailed;
  }
  SetRootNodeIDMsg req(rootNodeId, true);
  MsgLib::RpcCtx rpc = MsgLib::SendReq(*mgr, &req, SetRootNodeIDMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  // The cast of a null reply is null as well, so a failed exchange and a reply of the wrong type
  // both end as RpcSendFailed.
  auto* resp = dynamic_cast<SetRootNodeIDRespMsg*>(rpc.resp_msg);
  if (rpc.err != OrvuErr::OK || resp == nullptr) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to comm with mgr node");
    return OrvuErr::RpcSendFailed;
  }
  if (resp->value() != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to set new root node ID on management");
    // The management node's own code is passed on: a reply value of 24 comes back as
    // PermissionDenied, SetMirroringLocked rolls back, and Process answers the sender with 24.
    return static_cast<OrvuErr>(resp->value());
  }
  return OrvuErr::OK;
}
