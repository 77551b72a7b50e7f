// The application of the calling thread for the management-sync and pushed-update tests: the
// node registries and cluster maps wired as the server wires them (registries to the mapping,
// capacity layers and state store; maps to the pool store), the known-mgr check, and settings
// and neighbours the tests read back. The master mgr is what the mgr registry holds first.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/support/QuotaHandlerAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"
#include "tests/support/SyncHandlerAppDefaults.h"

namespace synctest {

// Stands in for the server behind several application interfaces at once: the code under test asks
// it for registries, maps, stores and settings, and gets the members held here. The constructor
// links these members to each other and registers a local metadata node, and AddMgr then supplies
// the mgr that RefMasterMgr hands out. Calls that would act on the rest of the server are mostly
// recorded in counters and lists instead. Tests steer the answers by setting the public members
// and read the records back afterwards. State shared between threads is either atomic or guarded
// by barrier_mutex, while the plain counters and lists have no lock.
class SyncTestApp : public nodestest::NodesTestApp, public MsgServerApp, public testsupport::SyncAppDefaults, public testsupport::SyncHandlerAppDefaults,
                    public testsupport::QuotaHandlerAppDefaults {
 public:
  // Used both for the registered local node and for local_node_id(), so the two agree on who is
  // local.
  static constexpr uint32_t kLocalId = 3;

  // The links can only be made here, in the body, because several objects refer to each other:
  // pool_store is built from the mappers' addresses, and the mappers then need pool_store.
  SyncTestApp() {
    oss.AttachOsdMapper(&oss_link);
    mds.AttachCapacityLayers(&mds_capacity_link);
    mds.AttachStateStore(&mds_state_link);
    osd_mapper.AttachStateStore(&osd_states);
    osd_mapper.AttachPoolStore(&pool_store);
    osd_mapper.AttachExceededQuotaStores(&quota);
    osd_groups.AttachPoolStore(&pool_store);
    ec.AttachPoolStore(&pool_store);
    standby.AttachPoolStore(&pool_store);
    mds_groups.AttachMdsCapacityLayers(&mds_group_layers_obj);
    // The ports go in as UDP, then TCP, and match conn_mds_port_udp() and conn_mds_port(). This
    // runs before the body of a derived constructor, so a subclass that changes local_nics there
    // does so after this node was built.
    local_record = std::make_shared<Node>("mds-local", kLocalId, 8001, 8002, *local_nics, nullptr);
    local_record->set_node_type(NodeType::kMds);
    // A raw pointer without ownership; local_record keeps the node alive for it.
    local = local_record.get();
    mds.SetLocalNode(local_record);
  }
  // Members are destroyed in reverse order of declaration, so pool_store and quota go before the
  // mappers declared above them. Detaching first keeps the mappers from holding pointers to
  // destroyed stores while they are torn down themselves.
  ~SyncTestApp() override {
    osd_mapper.AttachPoolStore(nullptr);
    osd_mapper.AttachExceededQuotaStores(nullptr);
    osd_groups.AttachPoolStore(nullptr);
    ec.AttachPoolStore(nullptr);
    standby.AttachPoolStore(nullptr);
  }

  // A mgr node reachable at ip on both ports, made the master.
  std::shared_ptr<Node> AddMgr(const std::string& ip, uint16_t tcp_port, uint16_t udp_port, uint32_t id = 1) {
    // Node takes the UDP port before the TCP port, the reverse of this method's own parameters.
    auto node = std::make_shared<Node>("testmgr", id, udp_port, tcp_port,
                                       std::list<NicAddress>{nodestest::MakeNic(ip.c_str())}, nullptr);
    node->set_node_type(NodeType::kMgr);
    node->set_is_master(true);
    node->SetVersion(0x04070300, "7.5.0.0.T.M");
    // What the mgr's heartbeat announces: IPv6 NIC format, sync NICs, version information.
    BitStore features;
    // The size is set before the bits so that the store has room for them. Bits 1, 2 and 4 give
    // the mask 0x16.
    features.SetSize(32);
    for (unsigned bit : {1u, 2u, 4u}) features.SetBit(bit, true);
    node->SetFeatureFlags(&features);
    mgr.AddNode(node);
    // Kept apart from the registry so that RefMasterMgr can restore the master flag later. A
    // second AddMgr replaces this record, so only the last mgr added can be rediscovered, while
    // mgr_addrs keeps the addresses of both.
    mgr_record = node;
    mgr_addrs.push_back(ip);
    // Returns what the registry holds under the id rather than the local pointer, so the caller
    // sees the same entry as the code under test.
    return mgr.RefNode(id);
  }

  // SyncApp
  // A failed exchange clears the mgr's master flag; the discovery that the application runs then
  // finds the test mgr again, as its heartbeat answer would.
  std::shared_ptr<Node> RefMasterMgr(int) override {
    // While the registry still yields a node, no rediscovery is counted.
    if (std::shared_ptr<Node> m = mgr.RefFirstNode()) return m;
    // Rediscovery needs a mgr added earlier, the rediscover switch on, and the node still
    // registered. A mgr that was removed from the registry therefore stays lost, and the caller
    // gets null.
    if (!mgr_record || !rediscover || mgr.RefNode(mgr_record->num_id()) == nullptr) return nullptr;
    ++rediscoveries;
    mgr_record->set_is_master(true);
    return mgr.RefFirstNode();
  }
  // What the node helpers (NIC refresh, down report) ask for: the same master.
  std::shared_ptr<Node> RefMasterMgr() override { return RefMasterMgr(0); }
  NodeStoreServers* mgr_nodes() override { return &mgr; }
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
  // Both quota accessors return the same object, once through its interface and once as the
  // concrete type, so a change made through one shows through the other.
  ExceededQuotaIface* exceeded_quota_stores() override { return &quota; }
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return &quota; }
  bool quota_enforcement() override { return quota_on; }
  void set_quota_enforcement(bool on) override { quota_on = on; }
  std::string mds_data_dir() override { return data_dir; }
  double space_full_ratio() override { return space_ratio; }
  double inode_full_ratio() override { return inode_ratio; }
  // Ignores the totals and reports false whatever they are; only the number of calls can be
  // checked.
  bool UpdateMdsWriteFlag(int64_t tb, int64_t fb, int64_t ti, int64_t fi) override {
    (void)tb;
    (void)fb;
    (void)ti;
    (void)fi;
    ++full_flag_updates;
    return false;
  }
  uint32_t local_node_id() override { return kLocalId; }
  // Returns whether the state changed, but records the caller either way. As flush_on starts true,
  // a first call with true returns false, and a following call with false returns true.
  bool CacheSetFlushStateSwitch(bool on, const std::string& who) override {
    flush_calls.push_back(who);
    bool changed = flush_on != on;
    flush_on = on;
    return changed;
  }
  void RemoveRebuildMarkFile() override {
    ++mark_removals;
    // With an empty data_dir the path would become "/.rebuild.mark" in the root directory, so the
    // removal is only counted. The result of unlink is ignored, so a mark that does not exist is
    // no error.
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

  // The loop settings and the neighbours of the loops.
  unsigned timeout_loop_sleep_secs() override { return loop_sleep_secs; }
  unsigned interval_update_osd_states_secs() override { return interval_secs; }
  unsigned osd_down_timeout_secs() override { return down_timeout_secs; }
  bool enable_down_when_stop() override { return down_when_stop; }
  void ClearDiskState() override { disk_state = false; }
  // The task is stored, not run: a test calls config_task itself when it wants the delayed step to
  // happen. A later task overwrites the earlier one, while the delays of both stay in
  // config_delays.
  void EnqueueConfigTask(uint32_t delay_ms, std::function<void()> task) override {
    config_delays.push_back(delay_ms);
    config_task = std::move(task);
  }
  void DownloadAndApplyDynamicConfig() override { ++config_passes; }
  // Only the bucket and tiering ids of the latest call are kept; the configurations and links are
  // dropped.
  void SyncS3Info(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>&,
                  const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>&,
                  const std::vector<S3LinkCfg>&) override {
    ++s3_syncs;
    s3_bucket_ids = bucket_ids;
    s3_tiering_ids = tiering_ids;
  }
  void SyncRecycleInfo(const std::map<uint32_t, recycle::Recycle>& bins) override {
    ++recycle_syncs;
    recycle_bins = bins;
  }
  // The outputs are filled even when block_link_err reports a failure, which is the default
  // (NotSupported). A test that wants a successful fetch must set the error as well as the result
  // and the ids.
  OrvuErr FetchBlockLinkIDs(Node&, uint32_t* result, std::vector<uint32_t>* ids0,
                            std::vector<uint32_t>* ids1) override {
    ++block_link_fetches;
    *result = block_link_result;
    *ids0 = block_link_ids[0];
    *ids1 = block_link_ids[1];
    return block_link_err;
  }
  void SetBlockLinksActive() override { block_links_active = true; }
  // Overwrites the ids of that kind just as ReplaceBlockLinkIDs does; the counter there is what
  // tells the two apart.
  void LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) override { loaded_block_links[kind] = ids; }
  void ReplaceBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) override {
    loaded_block_links[kind] = ids;
    ++replaced_block_links;
  }
  bool switch_in_progress() override { return switching.load(); }
  // The switch's settles: counted, and paid like the server's.
  void OnSwitchedToMaster() override {
    // Counted before the debt is cleared, so a thread that sees SwitchSettlesOwed() turn false
    // also sees the raised count.
    settled.fetch_add(1);
    settles_owed.store(false);
  }
  void OweSwitchSettles() override { settles_owed.store(true); }
  void OnLocalStateClean() override { cleaned.fetch_add(1); }
  bool SwitchSettlesOwed() override { return settles_owed.load(); }
  // Returns the previous value in one atomic step. Of two threads that both pass true, only one
  // gets false back and so knows that it started the switch.
  bool ExchangeSwitchInProgress(bool on) override { return switching.exchange(on); }
  SwitchOssMasterJob* switch_master_job() override { return job; }
  void BlockOsdNotify(unsigned short id) override {
    // The hook runs before the lock is taken, so it may block or call barriers() without a
    // deadlock. The id appears in the list only after the hook has returned.
    if (barrier_hook) barrier_hook(id);
    std::lock_guard<std::mutex> lock(barrier_mutex);
    barrier_ids.push_back(id);
  }
  std::vector<uint16_t> barriers() {
    std::lock_guard<std::mutex> lock(barrier_mutex);
    return barrier_ids;
  }
  MultiWorkQueue* comm_queue() override { return comm; }
  // The client synchronisation's download (it runs on the master of a group, or with an
  // unmirrored root); no client list is answered, so nothing is purged.
  std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession() override {
    std::lock_guard<std::mutex> lock(barrier_mutex);
    ++client_downloads;
    return {};
  }
  size_t client_sync_count() {
    std::lock_guard<std::mutex> lock(barrier_mutex);
    return client_downloads;
  }
  void StopModules() override { ++modules_stops; }
  void HandleModuleException(std::exception& e) override {
    std::lock_guard<std::mutex> lock(barrier_mutex);
    // Stores the text, so the list stays valid after the exception object is gone.
    module_failures.push_back(e.what());
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(barrier_mutex);
    return module_failures;
  }

  // MsgServerApp
  bool IsKnownMgrAddr(const IpAddr& addr) override {
    // Compares addresses as text, so the string given to AddMgr must be written exactly as ToStr()
    // prints it. With no mgr added, every address is unknown.
    for (const std::string& ip : mgr_addrs) {
      if (addr.ToStr() == ip) return true;
    }
    return false;
  }

  // Declaration order matters from here on: the mappers take the address of osd_mapper, pool_store
  // takes those of four mappers, and the adapters hold the objects they feed, so each must come
  // after what it refers to.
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
  // Set to false to make the loss of the master flag last.
  bool rediscover = true;
  int rediscoveries = 0;
  std::vector<std::string> mgr_addrs;
  std::string planes;
  // Null until a test supplies a queue; the pointer is not owned, and the same goes for sync, udp,
  // job and comm.
  MultiWorkQueue* control_queue = nullptr;
  CoreSync* sync = nullptr;
  std::vector<std::pair<uint32_t, bool>> root_calls;
  std::vector<uint32_t> nic_checks;
  int full_resync_requests = 0;
  int resync_checks = 0;

  // The server's own stores: the target map adds and removes them.
  ExceededQuotaPerOsd quota;
  bool quota_on = false;
  std::string data_dir;
  double space_ratio = 0.95;
  double inode_ratio = 0.95;
  int full_flag_updates = 0;
  bool flush_on = true;
  std::vector<std::string> flush_calls;
  int mark_removals = 0;
  AbstractUDPServer* udp = nullptr;

  unsigned loop_sleep_secs = 3;
  unsigned interval_secs = 0;
  unsigned down_timeout_secs = 30;
  bool down_when_stop = false;
  bool disk_state = true;
  std::vector<uint32_t> config_delays;
  std::function<void()> config_task;
  int config_passes = 0;
  int s3_syncs = 0;
  std::vector<uint32_t> s3_bucket_ids, s3_tiering_ids;
  int recycle_syncs = 0;
  std::map<uint32_t, recycle::Recycle> recycle_bins;
  int block_link_fetches = 0;
  uint32_t block_link_result = 0;
  OrvuErr block_link_err = OrvuErr::NotSupported;
  // Index 0 answers the first id list of FetchBlockLinkIDs and index 1 the second.
  std::array<std::vector<uint32_t>, 2> block_link_ids;
  bool block_links_active = false;
  std::map<int, std::vector<uint32_t>> loaded_block_links;
  int replaced_block_links = 0;  // tables replaced, not added to
  // The switch state is atomic because it can be read and changed from different threads without
  // barrier_mutex.
  std::atomic<bool> switching{false};
  std::atomic<bool> settles_owed{false};
  std::atomic<int> settled{0};
  std::atomic<int> cleaned{0};  // OnLocalStateClean calls
  SwitchOssMasterJob* job = nullptr;
  // Read without a lock, so it must be set before any thread can call BlockOsdNotify.
  std::function<void(unsigned short)> barrier_hook;
  // Guards barrier_ids, client_downloads and module_failures; read these through barriers(),
  // client_sync_count() and failures() while other threads run.
  std::mutex barrier_mutex;
  std::vector<uint16_t> barrier_ids;
  MultiWorkQueue* comm = nullptr;
  size_t client_downloads = 0;
  std::atomic<int> modules_stops{0};
  std::vector<std::string> module_failures;
};

}  // namespace synctest
