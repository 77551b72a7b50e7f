// The cluster stores through which a request target is found: eight plain non-owning pointers.
// The application owns every store for the life of the process; a ClusterMap is copied by value
// into every sender. A store left null resolves to no node. Lookups lock the stores for
// themselves (the mirror and erasure-coding maps for the lookup only); any thread may call them.
#pragma once

#include <cstdint>
#include <memory>

class ECMapper;
class MirrorMapper;
class Node;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class SyncApp;
enum class NodeType : uint32_t;

struct ClusterMap {
  // The metadata server addressed by id: with mirrored, id is a metadata mirror-group id and the
  // group's master is meant (an unknown group has master 0, which no registry holds).
  std::shared_ptr<Node> RefMds(unsigned id, bool mirrored) const;
  // The current master management node (the application's lookup with its discovery retry).
  std::shared_ptr<Node> RefMasterMgr() const;
  // With by_osd the server holding storage target id; else the server holding the master target
  // of erasure-coding group id.
  std::shared_ptr<Node> RefOss(unsigned id, bool by_osd) const;
  // mds, mgr and oss as above; any other type has no node.
  std::shared_ptr<Node> RefNode(NodeType type, unsigned id, bool mirrored, bool by_osd) const;

  SyncApp* app = nullptr;
  NodeStoreServers* mgr_nodes = nullptr;
  MirrorMapper* mds_mirror_mapper = nullptr;
  NodeStoreServers* mds_nodes = nullptr;
  ECMapper* ec_mapper = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  OsdMapper* osd_mapper = nullptr;
  OsdStateStore* osd_states = nullptr;  // carried along; target resolution does not read it
};
