/*
 * Builds one server's cluster maps in memory and fills them from what a test describes. The
 * constructor joins registries, target map, groups, states and pools before an entry is added, so
 * that later calls find their neighbours attached. Apply walks a whole description and hands its
 * entries to the same Add and Set calls a test can make by itself. A refused entry is reported
 * through ADD_FAILURE, which does not stop the test, so the calls after it still run.
 */
#include "tests/support/ClusterMapFixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>

#include "common/nodes/Node.h"
#include "common/toolkit/OrvuErr.h"

namespace testsupport {

namespace {

NicAddress Nic(const std::string& ip) {
  NicAddress nic;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    nic.ip = IpAddr(v4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    nic.ip = IpAddr(v6);
  } else {
    ADD_FAILURE() << "not an IP address: " << ip;
  }
  nic.type = NICADDRTYPE_STANDARD;
  nic.set_name("lo");
  return nic;
}

const char* KindName(NodeType type) {
  switch (type) {
    case NodeType::kMds:
      return "mds";
    case NodeType::kOss:
      return "oss";
    case NodeType::kMgr:
      return "mgr";
    default:
      return "node";
  }
}

}  // namespace

CombinedOsdState UpClean() { return CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kClean); }

ClusterMapFixture::ClusterMapFixture(uint32_t local_id) : local_mds_id(local_id) {
  oss_nodes.AttachOsdMapper(&oss_link_);
  mds_nodes.AttachCapacityLayers(&mds_capacity_link_);
  mds_nodes.AttachStateStore(&mds_state_link_);
  osd_map.AttachStateStore(&osd_states);
  osd_map.AttachPoolStore(&pools);
  oss_groups.AttachPoolStore(&pools);
  ec_groups.AttachPoolStore(&pools);
  standby_groups.AttachPoolStore(&pools);
  mds_groups.AttachMdsCapacityLayers(&mds_group_layers);
}

// Members are destroyed in reverse order of declaration, and pools is declared after these four
// maps, so it dies while they still exist. Detaching it here keeps them from calling a dead store.
ClusterMapFixture::~ClusterMapFixture() {
  // The maps call into the pool store, which goes first.
  osd_map.AttachPoolStore(nullptr);
  oss_groups.AttachPoolStore(nullptr);
  ec_groups.AttachPoolStore(nullptr);
  standby_groups.AttachPoolStore(nullptr);
}

// Order matters: AddNode marks a metadata server up and clean, so the states come after the nodes
// or they would be overwritten. With node 2 and a state for 2 in mds_states, the described state
// wins. Groups come last because they name targets or servers entered before.
void ClusterMapFixture::Apply(const ClusterMapSpec& spec) {
  for (const auto& [id, description] : spec.pools) AddPool(id, description);
  for (const NodeSpec& node : spec.nodes) AddNode(node);
  for (const auto& [id, state] : spec.mds_states) SetMdsState(id, state);
  for (const TargetSpec& target : spec.targets) AddTarget(target);
  for (const GroupSpec& group : spec.oss_groups) AddOssGroup(group);
  for (const GroupSpec& group : spec.mds_groups) AddMdsGroup(group);
}

NodeStoreServers* ClusterMapFixture::nodes(NodeType type) {
  switch (type) {
    case NodeType::kMds:
      return &mds_nodes;
    case NodeType::kOss:
      return &oss_nodes;
    case NodeType::kMgr:
      return &mgr_nodes;
    default:
      return nullptr;
  }
}

std::shared_ptr<Node> ClusterMapFixture::AddNode(const NodeSpec& spec) {
  NodeStoreServers* store = nodes(spec.type);
  if (store == nullptr) {
    ADD_FAILURE() << "no registry for node type " << static_cast<uint32_t>(spec.type);
    return nullptr;
  }
  // The node's name joins kind and id, so metadata server 3 is "mds3".
  auto node = std::make_shared<Node>(std::string(KindName(spec.type)) + std::to_string(spec.id), spec.id,
                                     spec.udp_port, spec.tcp_port, std::list<NicAddress>{Nic(spec.ip)}, nullptr);
  node->set_node_type(spec.type);
  if (!store->AddNode(node)) ADD_FAILURE() << "registry refused " << KindName(spec.type) << " node " << spec.id;
  if (spec.type == NodeType::kMds) mds_states.SetState(static_cast<uint16_t>(spec.id), UpClean());
  return store->RefNode(spec.id);
}

ClusterMapFixture& ClusterMapFixture::AddPool(uint16_t id, const std::string& description) {
  // The store reports the id it gave the pool; a different id counts as a failure, since targets
  // name their pool by id.
  auto [err, made] = pools.CreatePool(id, description);
  if (err != OrvuErr::OK || made != id) ADD_FAILURE() << "pool " << id << ": " << OrvuErrToStr(err);
  return *this;
}

ClusterMapFixture& ClusterMapFixture::AddTarget(const TargetSpec& spec) {
  // OK alone does not pass: MapOsd must also report the target as added.
  auto [err, added] = osd_map.MapOsd(spec.id, spec.node, spec.pool, nullptr);
  if (err != OrvuErr::OK || !added) ADD_FAILURE() << "target " << spec.id << ": " << OrvuErrToStr(err);
  osd_states.SetState(spec.id, spec.state);
  return *this;
}

ClusterMapFixture& ClusterMapFixture::AddOssGroup(const GroupSpec& spec) {
  OrvuErr err = oss_groups.MapGroup(spec.id, spec.master, spec.slave, local_mds_id, false, nullptr);
  if (err != OrvuErr::OK) ADD_FAILURE() << "target group " << spec.id << ": " << OrvuErrToStr(err);
  return *this;
}

ClusterMapFixture& ClusterMapFixture::AddMdsGroup(const GroupSpec& spec) {
  OrvuErr err = mds_groups.MapGroup(spec.id, spec.master, spec.slave, local_mds_id, false, nullptr);
  if (err != OrvuErr::OK) ADD_FAILURE() << "mds group " << spec.id << ": " << OrvuErrToStr(err);
  return *this;
}

ClusterMapFixture& ClusterMapFixture::SetMdsState(uint16_t id, CombinedOsdState state) {
  mds_states.SetState(id, state);
  return *this;
}

ClusterMapFixture& ClusterMapFixture::SetTargetState(uint16_t id, CombinedOsdState state) {
  osd_states.SetState(id, state);
  return *this;
}

}  // namespace testsupport
