// The expiry's request client towards the secondary of the local metadata mirror group: sends
// recycle::DisposalSlaveRecycleMsg (1206) through the routed request client and reads the
// secondary's result from its reply (1207). The node registry and the group map must outlive
// the object; any thread may call it.
#pragma once

#include "mds/kv/RecycleEnv.h"

class MirrorMapper;
class NodeStoreServers;

namespace kv {

class RecycleSecondaryClient : public RecycleSecondary {
 public:
  RecycleSecondaryClient(NodeStoreServers* mdsNodes, MirrorMapper* mdsGroups)
      : mds_nodes_(mdsNodes), mds_groups_(mdsGroups) {}

  SecondaryAnswer DisposalSlaveRecycle(uint32_t recycleId, const std::string& eid) override;

 private:
  NodeStoreServers* mds_nodes_;
  MirrorMapper* mds_groups_;
};

}  // namespace kv
