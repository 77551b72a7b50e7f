// The application of the calling thread for the management-sync and pushed-update tests: the
// node registries and cluster maps wired as the server wires them (registries to the mapping,
// capacity layers and state store; maps to the pool store), the known-mgr check, and settings
// and neighbours the tests read back. The master mgr is what the mgr registry holds first.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/AttachedStores.h"
#include "common/cluster/CapacityPoolsBase.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "tests/common/nodes/NodesTestApp.h"

namespace synctest {

// Exceeded-quota stores of the targets given a store: four sets each, indexed by
// (type - 1) * 2 + (limit - 1).
class QuotaStores : public ExceededQuotaIface {
 public:
  void AddOsdStore(uint16_t osd_id, bool) override { sets[osd_id]; }
  void RemoveOsdStore(uint16_t osd_id) override { sets.erase(osd_id); }
  bool UpdExceededQuota(uint16_t osd_id, const std::list<uint32_t>& ids, QuotaDataType type,
                        QuotaLimitType limit) override {
    auto it = sets.find(osd_id);
    if (it == sets.end()) return false;
    it->second[Index(type, limit)] = std::set<uint32_t>(ids.begin(), ids.end());
    return true;
  }
  static size_t Index(QuotaDataType type, QuotaLimitType limit) {
    return (static_cast<size_t>(type) - 1) * 2 + (static_cast<size_t>(limit) - 1);
  }
  std::map<uint16_t, std::array<std::set<uint32_t>, 4>> sets;
};

class SyncTestApp : public nodestest::NodesTestApp, public MsgServerApp, public SyncApp, public SyncHandlerApp {
 public:
  static constexpr uint32_t kLocalId = 3;

  SyncTestApp() {
    oss.AttachOsdMapper(&oss_link);
    mds.AttachCapacityLayers(&mds_capacity_link);
    mds.AttachStateStore(&mds_state_link);
    osd_mapper.AttachStateStore(&osd_states);
    osd_mapper.AttachPoolStore(&pool_store);
    osd_groups.AttachPoolStore(&pool_store);
    ec.AttachPoolStore(&pool_store);
    standby.AttachPoolStore(&pool_store);
    mds_groups.AttachMdsCapacityLayers(&mds_group_layers_obj);
    local_record = std::make_shared<Node>("mds-local", kLocalId, 8001, 8002, *local_nics, nullptr);
    local_record->set_node_type(NodeType::kMds);
    local = local_record.get();
    mds.SetLocalNode(local_record);
  }
  ~SyncTestApp() override {
    osd_mapper.AttachPoolStore(nullptr);
    osd_groups.AttachPoolStore(nullptr);
    ec.AttachPoolStore(nullptr);
    standby.AttachPoolStore(nullptr);
  }

  // A mgr node reachable at ip on both ports, made the master.
  std::shared_ptr<Node> AddMgr(const std::string& ip, uint16_t tcp_port, uint16_t udp_port, uint32_t id = 1) {
    auto node = std::make_shared<Node>("testmgr", id, udp_port, tcp_port,
                                       std::list<NicAddress>{nodestest::MakeNic(ip.c_str())}, nullptr);
    node->set_node_type(NodeType::kMgr);
    node->set_is_master(true);
    node->SetVersion(0x04070300, "7.5.0.0.T.M");
    // What the mgr's heartbeat announces: IPv6 NIC format, sync NICs, version information.
    BitStore features;
    features.SetSize(32);
    for (unsigned bit : {1u, 2u, 4u}) features.SetBit(bit, true);
    node->SetFeatureFlags(&features);
    mgr.AddNode(node);
    mgr_record = node;
    mgr_addrs.push_back(ip);
    return mgr.RefNode(id);
  }

  // SyncApp
  // A failed exchange clears the mgr's master flag; the discovery that the application runs then
  // finds the test mgr again, as its heartbeat answer would.
  std::shared_ptr<Node> RefMasterMgr(int) override {
    if (std::shared_ptr<Node> m = mgr.RefFirstNode()) return m;
    if (!mgr_record || !rediscover || mgr.RefNode(mgr_record->num_id()) == nullptr) return nullptr;
    ++rediscoveries;
    mgr_record->set_is_master(true);
    return mgr.RefFirstNode();
  }
  NodeStoreServers* mds_nodes() override { return &mds; }
  NodeStoreServers* oss_nodes() override { return &oss; }
  OsdMapper* osd_map() override { return &osd_mapper; }
  MirrorMapper* osd_mirror_groups() override { return &osd_groups; }
  MirrorMapper* mds_mirror_groups() override { return &mds_groups; }
  OsdStateStore* osd_state_store() override { return &osd_states; }
  OsdStateStore* mds_state_store() override { return &mds_states; }
  PoolStore* pools() override { return &pool_store; }
  StandbyMapper* standby_groups() override { return &standby; }
  ECMapper* ec_groups() override { return &ec; }
  CoreSync* core_sync() override { return sync; }
  NodeCapacityPools* mds_layers() override { return &mds_layers_obj; }
  NodeCapacityPools* mds_group_layers() override { return &mds_group_layers_obj; }
  ExceededQuotaIface* exceeded_quota_stores() override { return &quota; }
  bool quota_enforcement() override { return quota_on; }
  void set_quota_enforcement(bool on) override { quota_on = on; }
  std::string mds_data_dir() override { return data_dir; }
  double space_full_ratio() override { return space_ratio; }
  double inode_full_ratio() override { return inode_ratio; }
  bool UpdateMdsWriteFlag(int64_t tb, int64_t fb, int64_t ti, int64_t fi) override {
    (void)tb;
    (void)fb;
    (void)ti;
    (void)fi;
    ++full_flag_updates;
    return false;
  }
  uint32_t local_node_id() override { return kLocalId; }
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override {
    flush_calls.push_back(who);
    bool changed = flush_on != on;
    flush_on = on;
    return changed;
  }
  void RemoveRebuildMarkFile() override {
    ++mark_removals;
    if (!data_dir.empty()) ::unlink((data_dir + "/.rebuild.mark").c_str());
  }
  AbstractUDPServer* GetUDPServer() override { return udp; }
  uint16_t conn_mds_port_udp() override { return 8001; }
  uint16_t conn_mds_port() override { return 8002; }
  std::string version_str() override { return "7.5.0.0.T.M"; }
  unsigned timeout_osd_pending_secs() override { return 30; }
  std::string network_planes() override { return planes; }
  MultiWorkQueue* GetControlQueue() const override { return control_queue; }
  void SetRootInodeOwner(uint32_t owner, bool mirrored) override { root_calls.emplace_back(owner, mirrored); }
  void CheckNicReport(const std::shared_ptr<Node>& seen) override { nic_checks.push_back(seen->num_id()); }
  void RequestFullResync() override { ++full_resync_requests; }
  void CheckMirrorNeedsResync() override { ++resync_checks; }

  // MsgServerApp
  bool IsKnownMgrAddr(const IpAddr& addr) override {
    for (const std::string& ip : mgr_addrs) {
      if (addr.ToStr() == ip) return true;
    }
    return false;
  }

  NodeStoreServers mgr{NodeType::kMgr, true};
  NodeStoreServers mds{NodeType::kMds, true};
  NodeStoreServers oss{NodeType::kOss, false};
  OsdMapper osd_mapper{nullptr};
  MirrorMapper osd_groups{&osd_mapper, nullptr};
  ECMapper ec{&osd_mapper, nullptr};
  MirrorMapper mds_groups{nullptr};
  StandbyMapper standby{&osd_mapper, nullptr};
  NodeCapacityPools mds_layers_obj{false, DynamicPoolLimits{}, DynamicPoolLimits{}};
  NodeCapacityPools mds_group_layers_obj{false, DynamicPoolLimits{}, DynamicPoolLimits{}};
  OsdStateStore osd_states{NodeType::kOss};
  OsdStateStore mds_states{NodeType::kMds};
  PoolStore pool_store{&osd_groups, &ec, &standby, &osd_mapper, false, nullptr};
  OsdNodeAdapter oss_link{osd_mapper};
  NodeCapacityAdapter mds_capacity_link{mds_layers_obj};
  NodeStateAdapter mds_state_link{mds_states};

  std::shared_ptr<Node> local_record;
  std::shared_ptr<Node> mgr_record;
  bool rediscover = true;
  int rediscoveries = 0;
  std::vector<std::string> mgr_addrs;
  std::string planes;
  MultiWorkQueue* control_queue = nullptr;
  CoreSync* sync = nullptr;
  std::vector<std::pair<uint32_t, bool>> root_calls;
  std::vector<uint32_t> nic_checks;
  int full_resync_requests = 0;
  int resync_checks = 0;

  QuotaStores quota;
  bool quota_on = false;
  std::string data_dir;
  double space_ratio = 0.95;
  double inode_ratio = 0.95;
  int full_flag_updates = 0;
  bool flush_on = true;
  std::vector<std::string> flush_calls;
  int mark_removals = 0;
  AbstractUDPServer* udp = nullptr;
};

}  // namespace synctest
