/*
 * Walks from the root's metadata server to the owner of a path's entry, one request per server.
 * RefOwnerMDS answers the empty path itself and otherwise turns the path into a depth for
 * FindOwner, whose resulting entry it resolves to a node. In FindOwner each reply names an entry
 * further down and thereby the next server to ask. Both go through OwnerNodeId, because a mirrored
 * entry names a group and not a node.
 */
#include "common/nodes/MetaTools.h"

#include "common/net/message/EntryInfo.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreLinks.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"

namespace {

// The node id of an entry's owner: a mirror group's master when the entry is mirrored.
uint32_t OwnerNodeId(const GroupMasterLink* mdsGroups, const EntryInfo& entry) {
  if (!entry.IsMirrored()) return entry.owner_node_id;
  // Only the low 16 bits carry the group id, so 0x00010005 asks for group 5. Without a group map
  // the answer is 0.
  return mdsGroups ? mdsGroups->GroupMaster(static_cast<uint16_t>(entry.owner_node_id & 0xFFFF)) : 0;
}

}  // namespace

OrvuErr MetaTools::RefOwnerMDS(const GroupMasterLink* mdsGroups, NodeStoreServers* mdsNodes, const Path* path,
                               bool parentOnly, std::shared_ptr<Node>& owner, EntryInfo* info) {
  if (path->empty()) {
    std::shared_ptr<Node> root = mdsNodes->RefRootNode(mdsGroups);
    if (!root) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to ref root mds path={}", path->str());
      return OrvuErr::UknownNode;
    }
    // The mirrored flag decides how the id is read later, so the two are chosen together: the
    // registry's root id with the flag, or the server's own id without it.
    const bool mirrored = mdsNodes->IsRootMirrored();
    *info = EntryInfo(mirrored ? mdsNodes->root_node_id() : root->num_id(), "", kRootDirId, "",
                      DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
    owner = std::move(root);
    return OrvuErr::OK;
  }

  // A non-empty normalised path has at least one element.
  unsigned depth = static_cast<unsigned>(path->size());
  // For a path of three elements the depth is 3, or 2 for the parent. A single element with
  // parentOnly gives 0, the root, which is still asked for by a request.
  if (parentOnly) --depth;
  OrvuErr err = FindOwner(mdsGroups, mdsNodes, path, depth, info);
  if (err != OrvuErr::OK) return err;

  const uint32_t ownerId = OwnerNodeId(mdsGroups, *info);
  owner = mdsNodes->RefNode(ownerId);
  // info is already filled in when this fails; only owner stays null.
  if (!owner) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unknown mds={} path={}", ownerId, path->str());
    return OrvuErr::UknownNode;
  }
  return OrvuErr::OK;
}

OrvuErr MetaTools::FindOwner(const GroupMasterLink* mdsGroups, NodeStoreServers* mdsNodes, const Path* path,
                             unsigned searchDepth, EntryInfo* info) {
  std::shared_ptr<Node> server = mdsNodes->RefRootNode(mdsGroups);
  if (!server) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to find root mds search={}", path->str());
    return OrvuErr::UknownNode;
  }
  // A mirrored root lives in the mirrored tree of its group's master, so the first server must be
  // told that it looks it up there.
  const bool rootMirrored = mdsNodes->IsRootMirrored();
  EntryInfo current(rootMirrored ? mdsNodes->root_node_id() : server->num_id(), "", kRootDirId, path->back(),
                    DirEntryType::kDirectory, rootMirrored ? EntryInfo::kFlagMirrored : 0);
  uint32_t currentDepth = 0;
  unsigned steps = kMaxSteps;

  for (;;) {
    LocateOwnerMDSMsg req(searchDepth, currentDepth, current, *path);
    MsgLib::RpcCtx rpc = MsgLib::SendReq(*server, &req, LocateOwnerMDSMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
    auto* resp = dynamic_cast<LocateOwnerMDSRespMsg*>(rpc.resp_msg);
    // The cast also gives null when there is no reply message, so one test covers a missing and a
    // wrongly typed reply.
    if (rpc.err != OrvuErr::OK || resp == nullptr) return OrvuErr::RpcSendFailed;
    if (resp->result != OrvuErr::OK) return resp->result;

    const EntryInfoWithDepth& found = resp->entry;
    if (found.depth == searchDepth) {
      *info = static_cast<const EntryInfo&>(found);
      return OrvuErr::OK;
    }
    // Each reply must lie deeper than the one before, otherwise two servers naming each other
    // could keep the walk going in a circle.
    if (found.depth <= currentDepth) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected depth dei={} last={} path={}", found.depth, currentDepth,
               path->str());
      return OrvuErr::InternalError;
    }
    // Checked after the match above, so a 2050th reply that holds the wanted entry still succeeds.
    // One that does not ends the walk after 2049 moves to a next server, the number logged.
    if (--steps == 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Reached max steps taken_steps={} path={}", kMaxSteps - 1, path->str());
      return OrvuErr::InternalError;
    }
    const uint32_t nextId = OwnerNodeId(mdsGroups, found);
    server = mdsNodes->RefNode(nextId);
    if (!server) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to ref mds={}", nextId);
      return OrvuErr::UknownNode;
    }
    // found points into the reply, which rpc frees at the end of this round, so the entry is
    // copied for the next request and its depth kept separately.
    current = found;
    currentDepth = found.depth;
  }
}
