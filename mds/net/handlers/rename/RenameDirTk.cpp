#include "mds/net/handlers/rename/RenameDirTk.h"

#include <memory>
#include <utility>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/StatMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"

namespace rename_dir {

OrvuErr CheckNotBelow(ParentLookup& lookup, DirAt start, const std::string& moved_id, unsigned max_steps) {
  DirAt at = std::move(start);
  for (unsigned step = 0; step < max_steps; ++step) {
    if (at.id == moved_id) return OrvuErr::InvalidArgument;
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
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.AddFeatureFlag(StatMsg::kFlagParentInfo);
  ReqRespNode target;
  target.id = dir.owner;
  target.node_store = nodes_;
  if (dir.mirrored) target.group_map = groups_;
  ReqRespArgs args(nullptr, &req, StatMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) return sent;
  auto* resp = dynamic_cast<StatRespMsg*>(args.resp_msg);
  if (resp == nullptr) return OrvuErr::InternalError;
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

void RetryParentUpdate(const Scheduler& scheduler, ParentUpdateSend send, std::string what, unsigned attempt) {
  if (!scheduler) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No timer to retry the parent update of {}", what);
    return;
  }
  const uint64_t delay = RetryDelayMs(attempt);
  auto task = [scheduler, send, what, attempt]() {
    const OrvuErr err = send();
    if (err == OrvuErr::OK || err == OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Parent update of {} ended after {} retries err={}", what, attempt,
               OrvuErrToStr(err));
      return;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Parent update of {} failed again retry={} err={}", what, attempt,
             OrvuErrToStr(err));
    RetryParentUpdate(scheduler, send, what, attempt + 1);
  };
  if (!scheduler(delay, std::move(task))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Could not schedule the parent update of {}", what);
  }
}

}  // namespace rename_dir
