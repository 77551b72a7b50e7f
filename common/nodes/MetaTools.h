// Finds the metadata server that owns a path of the namespace from inside the cluster: starting
// at the root's server it asks one server after the other (LocateOwnerMDSMsg), each resolving the
// path elements it owns and naming the next owner, until the entry at the wanted depth is found.
// Stateless; the registry and the group map take their own locks and none is held during an
// exchange. Mirror groups are resolved to their master through mds_groups (may be null: then a
// mirrored owner is unknown).
#pragma once

#include <memory>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class GroupMasterLink;
class Node;
class NodeStoreServers;
class Path;

class MetaTools {
 public:
  // Root id of the namespace.
  static constexpr const char* kRootDirId = "tesk";
  // Replies a walk may take before it gives up.
  static constexpr unsigned kMaxSteps = 2050;

  // The server owning the entry of path (with parentOnly the entry one level up) and that
  // entry. The empty path is the root, answered without any exchange. UknownNode when the root's
  // or the owner's server is not known; else any error of FindOwner.
  static OrvuErr RefOwnerMDS(const GroupMasterLink* mdsGroups, NodeStoreServers* mdsNodes, const Path* path,
                             bool parentOnly, std::shared_ptr<Node>& owner, EntryInfo* info);
  // The entry searchDepth elements below the root along path. RpcSendFailed for a failed
  // exchange, the error a server answered, InternalError when the walk makes no progress or runs
  // out of steps, UknownNode for a server that is not known. info is written only on OK.
  static OrvuErr FindOwner(const GroupMasterLink* mdsGroups, NodeStoreServers* mdsNodes, const Path* path,
                           unsigned searchDepth, EntryInfo* info);
};
