/*
 * Turns a node type and an id into a referenced node, going from mirror group to master server, or
 * from erasure-coding group to master target to server. A missing store, a group or target id
 * wider than 16 bits and a master id of 0 end in a null pointer, so callers have one failure to
 * test.
 */
#include "mds/s3link/ClusterMap.h"

#include <cstdint>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/toolkit/NodeType.h"
#include "mds/sync/SyncApp.h"

namespace {

// Group and target ids are 16-bit; a wider id names nothing (rather than a truncated one).
bool FitsU16(unsigned id) { return id <= UINT16_MAX; }

std::shared_ptr<Node> RefByOsd(NodeStoreServers* nodes, OsdMapper* mapper, unsigned osd_id) {
  if (nodes == nullptr || mapper == nullptr || !FitsU16(osd_id)) return nullptr;
  OsdNodeAdapter link(*mapper);
  OrvuErr err = OrvuErr::OK;
  // The error code is not passed on; callers see only whether a node came back.
  return nodes->RefNodeByOsdID(static_cast<uint16_t>(osd_id), &link, &err);
}

}  // namespace

std::shared_ptr<Node> ClusterMap::RefMds(unsigned id, bool mirrored) const {
  if (mds_nodes == nullptr) return nullptr;
  unsigned node_id = id;
  if (mirrored) {
    if (mds_mirror_mapper == nullptr || !FitsU16(id)) return nullptr;
    node_id = mds_mirror_mapper->GetGroup(static_cast<uint16_t>(id)).master;
  }
  // Covers a plain id of 0 as well as a group without a master.
  if (node_id == 0) return nullptr;
  return mds_nodes->RefNode(node_id);
}

std::shared_ptr<Node> ClusterMap::RefMasterMgr() const { return app ? app->RefMasterMgr(0) : nullptr; }

std::shared_ptr<Node> ClusterMap::RefOss(unsigned id, bool by_osd) const {
  if (by_osd) return RefByOsd(oss_nodes, osd_mapper, id);
  if (ec_mapper == nullptr || !FitsU16(id)) return nullptr;
  // Two lookups: group 7 with master target 12 resolves to the server that holds target 12.
  uint16_t master = ec_mapper->GetECGroup(static_cast<uint16_t>(id)).master_osd;
  if (master == 0) return nullptr;
  return RefByOsd(oss_nodes, osd_mapper, master);
}

std::shared_ptr<Node> ClusterMap::RefNode(NodeType type, unsigned id, bool mirrored, bool by_osd) const {
  switch (type) {
    case NodeType::kMds: return RefMds(id, mirrored);
    case NodeType::kMgr: return RefMasterMgr();
    case NodeType::kOss: return RefOss(id, by_osd);
    default: return nullptr;
  }
}
