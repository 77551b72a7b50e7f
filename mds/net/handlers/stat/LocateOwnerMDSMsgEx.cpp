/*
 * Resolves a path one element at a time through this server's dentries and answers with the last
 * entry reached, its owner and its depth. Process passes the read gate, answers a search depth of
 * 0 with the root itself and leaves every other depth to LocateOwner. Leaving the part of the tree
 * owned here ends the walk with OK, so a good answer may name another server and a depth below the
 * one asked for.
 */
#include "mds/net/handlers/stat/LocateOwnerMDSMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/sock/Socket.h"
#include "common/nodes/MetaTools.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

OrvuErr LocateOwnerMDSMsgEx::LocateOwner(EntryInfoWithDepth& found) {
  // Past this check at least one element is asked for, and the loop can't return OK before it has
  // set found.
  if (search_depth <= curr_depth) return OrvuErr::InternalError;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;

  const bool mirrored = entry.IsMirrored();
  const size_t elements = path.size();
  std::string current = entry.entry_id;
  uint32_t depth = curr_depth;
  for (bool first = true;; first = false) {
    DirRefOut dir = meta->RefDir(current, mirrored, true, false);
    // Only a missing start directory is an error; later on, found already holds the last entry
    // resolved, which is the answer when no directory is found under its id.
    if (!dir.dir) return first ? OrvuErr::DontExist : OrvuErr::OK;
    // The path ends before the search depth: nothing more to find, as for a missing element.
    if (depth >= elements) return OrvuErr::DontExist;
    const std::string name = path[depth];
    if (name == "." || name == "..") return OrvuErr::InvalidArgument;
    auto [err, dentry] = dir.dir->dentry_cache().Get(name);
    if (err != OrvuErr::OK || !dentry) return OrvuErr::DontExist;

    uint32_t flags = 0;
    if (dentry->feature_flags() & DiskDentry::kFlagInlined) flags |= EntryInfo::kFlagInlined;
    if (dentry->feature_flags() & DiskDentry::kFlagMirrored) flags |= EntryInfo::kFlagMirrored;
    ++depth;
    // With curr_depth 1, search_depth 3 and the path a/b/c, the first round finds b at depth 2
    // and, if b is owned here, the second finds c at depth 3 and stops.
    found = EntryInfoWithDepth(
        EntryInfo(dentry->owner(), current, dentry->eid(), dentry->name(), dentry->type(), flags), depth);

    // The owner of a mirrored entry is compared as a mirror group id, any other as a node id;
    // mixing the two would misjudge ownership.
    const uint32_t local = (flags & EntryInfo::kFlagMirrored) ? app->own_mirror_group_id() : app->local_node_id();
    if (found.owner_node_id != local) return OrvuErr::OK;
    if (depth >= search_depth) return OrvuErr::OK;
    current = found.entry_id;
  }
}

bool LocateOwnerMDSMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received LocateOwnerMDSMsg={} from={}", EscapeAuditText(ToStr()),
             ctx.peer_name());
  }
  if (!QueryMessage<LocateOwnerMDSMsg>::Process(ctx)) return true;

  EntryInfoWithDepth found;
  OrvuErr result = OrvuErr::OK;
  if (search_depth == 0) {
    StoreApp* app = StoreApp::OfCurrentThread();
    std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
    // An owner of 0 covers a missing app, a missing root and a root without a known owner; each
    // ends as InternalError.
    const uint32_t owner = root ? root->GetOwnerMds() : 0;
    if (owner == 0) {
      result = OrvuErr::InternalError;
    } else {
      found = EntryInfoWithDepth(EntryInfo(owner, "", MetaTools::kRootDirId, "/", DirEntryType::kDirectory,
                                           root->IsMirrored() ? EntryInfo::kFlagMirrored : 0),
                                 0);
    }
  } else {
    result = LocateOwner(found);
  }
  if (result != OrvuErr::OK && result != OrvuErr::DontExist) {
    ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn, "Failed to locate path={} err={}",
                        EscapeAuditText(path.str()), OrvuErrToStr(result));
  }
  ctx.SendResponse(LocateOwnerMDSRespMsg(result, std::move(found)));

  StatsApp* stats = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_FindOwner, user_id());
  }
  return true;
}
