// The application's answers to the interfaces of the lower layers and of the server's modules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/config/Config.h"
#include "common/config/SettingDefaults.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/ClientRefresh.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/app/App.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/sync/CoreSync.h"

namespace {

// IPv4-mapped IPv6 addresses compare as their IPv4 address.
IpAddr Plain(const IpAddr& addr) {
  if (!addr.IsIpv6() || !addr.IsIpv4Mapped()) return addr;
  // An IPv4-mapped address carries the IPv4 address in the last 4 of its 16 bytes, already in
  // network order, so the bytes are copied without conversion.
  in_addr v4{};
  std::memcpy(&v4, addr.addr + 12, 4);
  return IpAddr(v4);
}

}  // namespace

// Null before the configuration is read and after Destroy, which is why the accessors below test
// config_ before they use it.
ICommonConfig* App::common_config() { return config_.get(); }

const QueueConfig* App::queue_config() { return config_.get(); }

MultiWorkQueue* App::GetControlQueue() const { return control_queue_.get(); }

// A plain pointer that the module table sets together with the timer queue and clears just before
// the queue is destroyed, so it can be null.
TimerQueue* App::GetConfigQueue() { return config_queue_; }

// The registries are null outside the time between initDataObjects and ReleaseDataObjects, so
// callers must expect null for the four known types as well as for others.
AbstractNodeMap* App::getAbstractNodeMapFromType(NodeType type) const {
  switch (type) {
    case NodeType::kMds:
      return mds_nodes_.get();
    case NodeType::kOss:
      return oss_nodes_.get();
    case NodeType::kClient:
      return client_nodes_.get();
    case NodeType::kMgr:
      return mgr_nodes_.get();
    default:
      return nullptr;
  }
}

StreamListenerEndpoint* App::GetStatefulMsgSvrByFD(int fd) {
  (void)fd;
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  // Also keeps the modulo below from dividing by zero.
  if (conn_listeners_.empty()) return nullptr;
  // Advanced under the shared lock only: two callers may get the same listener, which costs a
  // little balance and nothing else.
  const unsigned turn = (__atomic_add_fetch(&listener_turn_, 1, __ATOMIC_RELAXED)) % conn_listeners_.size();
  // With three listeners and a counter at 0, successive calls give the indexes 1, 2 and 0. The
  // lock ends with this return, so the pointer is only borrowed from the listener list.
  return conn_listeners_[turn].get();
}

std::shared_ptr<Node> App::RefMasterMgr() { return mgr_nodes_ ? mgr_nodes_->RefFirstNode() : nullptr; }

AbstractUDPServer* App::GetUDPServer() { return udp_server_.get(); }

std::vector<std::shared_ptr<Node>> App::DownloadAndSyncClientsWithoutSyncSession() {
  if (!client_nodes_) return {};
  return NodesTk::DownloadAndSyncClientsWithoutSyncSession(*this, *client_nodes_);
}

// The qualified name calls the answer of the base class. Without the qualifier the call would land
// in this same method again and never end. The other settings with a base class fallback work
// alike.
uint32_t App::rdma_timeout_ms() { return config_ ? config_->rdma_timeout_ms.Val() : RdmaSettings::rdma_timeout_ms(); }
uint32_t App::rdma_conn_timeout_ms() {
  return config_ ? config_->rdma_conn_timeout_ms.Val() : RdmaSettings::rdma_conn_timeout_ms();
}
uint32_t App::rdma_buf_num() { return config_ ? config_->rdma_buf_num.Val() : RdmaSettings::rdma_buf_num(); }
uint32_t App::rdma_buf_size() { return config_ ? config_->rdma_buf_size.Val() : RdmaSettings::rdma_buf_size(); }
uint32_t App::rdma_submit_size_kb() {
  return config_ ? config_->rdma_submit_size_kb.Val() : RdmaSettings::rdma_submit_size_kb();
}

// The cast keeps the low 16 bits, so the setting has to stay at or below 65535; 65537 would become
// port 1.
uint16_t App::conn_mds_port_udp() {
  return config_ ? static_cast<uint16_t>(config_->conn_mds_port_udp.Val()) : setting_defaults::kConnMdsPortUdp;
}
uint16_t App::conn_mds_port() {
  return config_ ? static_cast<uint16_t>(config_->conn_mds_port.Val()) : setting_defaults::kConnMdsPort;
}

bool App::enable_debug_delete_sessions() { return config_ != nullptr && config_->enable_debug_delete_sessions.Val(); }

// Writes the two results only when it returns true. A group id of 0 means that this node belongs
// to no group, and a group with neither member known counts as none. One of the two ids may still
// be 0 on success.
bool App::LocalMirrorGroup(uint32_t* master, uint32_t* secondary) {
  if (!mds_mirror_map_) return false;
  const uint16_t group = mds_mirror_map_->group_id(static_cast<uint16_t>(local_node_id_));
  if (group == 0) return false;
  const OsdGroup members = mds_mirror_map_->GetGroup(group);
  if (members.master == 0 && members.slave == 0) return false;
  *master = members.master;
  *secondary = members.slave;
  return true;
}

void App::SetRootInodeOwner(uint32_t owner_id, bool mirrored) {
  // The local copy keeps the inode alive to the end of the method, even if root_dir_ is reset
  // meanwhile.
  std::shared_ptr<DirInode> root = root_dir_;
  if (!root) return;
  // The flag is only ever set here: a call with mirrored false leaves an existing flag in place.
  // It also stays set if storing the owner fails below.
  if (mirrored) root->SetIsMirroredFlag(true);
  if (!root->SetOwnerMds(owner_id)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to set root owner. owner_id={}", owner_id);
  }
}

// Asks about the calling thread, not the application. A thread that has no Thread object gets
// false.
bool App::TerminateRequested() {
  Thread* self = Thread::CurrentThread();
  return self != nullptr && self->IsTerminating();
}

int App::timeout_sock_conn_ms() {
  return config_ ? static_cast<int>(config_->timeout_sock_conn_ms.Val()) : NetApp::timeout_sock_conn_ms();
}
int App::tcp_keep_idle_secs() {
  return config_ ? static_cast<int>(config_->tcp_keep_idle_secs.Val()) : NetApp::tcp_keep_idle_secs();
}
int App::tcp_keep_interval_secs() {
  return config_ ? static_cast<int>(config_->tcp_keep_interval_secs.Val()) : NetApp::tcp_keep_interval_secs();
}
int App::tcp_keep_count() {
  return config_ ? static_cast<int>(config_->tcp_keep_count.Val()) : NetApp::tcp_keep_count();
}
int App::tcp_buf_size() {
  return config_ ? static_cast<int>(config_->tcp_buf_size.Val()) : NetApp::tcp_buf_size();
}
bool App::enable_multi_channel() { return config_ && config_->enable_multi_channel.Val(); }

AbstractNetMessageFactory* App::net_msg_factory() { return msg_factory_.get(); }

AckCache* App::ack_store() { return ack_store_.get(); }

Node* App::local_node() { return local_node_.get(); }

// The pointers are borrowed from work_queues_, so they are valid only until ReleaseDataObjects
// clears that map.
std::vector<MultiWorkQueue*> App::normal_work_queues() {
  std::vector<MultiWorkQueue*> queues;
  queues.reserve(work_queues_.size());
  for (auto& [index, queue] : work_queues_) queues.push_back(queue.get());
  return queues;
}

HighResStatsSource* App::stats_collector() { return stats_collector_.get(); }

const PeerNetFilter* App::net_filter() { return net_filter_.get(); }

const PeerNetFilter* App::tcp_filter() { return tcp_filter_.get(); }

uint64_t App::conn_auth_hash() { return config_ ? config_->conn_auth_hash : 0; }

bool App::enable_rdma_send_notify_mode() { return config_ && config_->enable_rdma_send_notify_mode.Val(); }

int App::msg_recv_timeout_ms() {
  // The setting is unsigned and the result is a signed int: 3000000000 is cut to 2147483647, where
  // a plain cast would give a negative timeout.
  return config_ ? static_cast<int>(std::min<unsigned>(config_->msg_recv_timeout_ms.Val(), INT32_MAX)) : 0;
}

uint64_t App::listener_buffer_bytes() {
  // A configured 0 is treated like a missing configuration and gives the built-in size, so a
  // buffer size of 0 is never returned from the setting.
  const uint64_t bytes = config_ ? config_->listener_buffer_bytes.Val() : 0;
  return bytes != 0 ? bytes : MsgServerApp::kListenerBufferBytes;
}

uint32_t App::conn_unauth_max_msgs() {
  // Unlike the lengths around it, a configured 0 becomes 1 here and not the built-in default.
  return config_ ? std::max(1u, config_->conn_unauth_max_msgs.Val()) : MsgServerApp::kUnauthMaxMsgs;
}

uint32_t App::conn_unauth_msg_max_len() {
  const uint32_t len = config_ ? config_->conn_unauth_msg_max_len.Val() : 0;
  return len != 0 ? len : MsgServerApp::kUnauthMsgMaxLen;
}

uint32_t App::conn_idle_timeout_sec() {
  // A configured 0 is passed on unchanged; the default applies only without a configuration.
  return config_ ? config_->conn_idle_timeout_sec.Val() : MsgServerApp::kConnIdleTimeoutSec;
}

// Looks first in the configured host list and then at the network addresses of the registered
// management nodes. Both sides of each comparison go through Plain, so a peer seen in mapped form
// on an IPv6 socket still matches its IPv4 entry.
bool App::IsKnownMgrAddr(const IpAddr& addr) {
  const IpAddr peer = Plain(addr);
  if (config_) {
    std::string hosts;
    {
      // The string is copied under its lock and parsed after the lock is released, so converting
      // the entries does not hold up a thread that changes the setting.
      std::shared_lock<std::shared_mutex> lock(config_->cluster_addr_lock);
      hosts = config_->cluster_addr.Val();
    }
    std::vector<std::string> parts;
    // The list "a, b" splits into "a" and " b"; the trim below removes the blank. An entry that
    // cannot be converted is skipped and the search goes on.
    StringTk::explode(hosts, ',', &parts);
    for (const std::string& part : parts) {
      IpAddr host;
      if (SocketTk::IpstrToAddr(StringTk::trim(part).c_str(), &host) && Plain(host) == peer) return true;
    }
  }
  if (mgr_nodes_) {
    for (const auto& node : mgr_nodes_->RefAllNodes()) {
      // A null node or one without a connection pool has no addresses to compare, so the loop
      // passes over it.
      NodeConnPool* pool = node ? node->conn_pool() : nullptr;
      if (pool == nullptr) continue;
      for (const NicAddress& nic : pool->nic_list()) {
        if (Plain(nic.ip) == peer) return true;
      }
    }
  }
  return false;
}

// A peer id of 0 means there is no mirror partner. In that case both results keep the values the
// caller gave them.
bool App::MirrorPeer(uint32_t* peerId, bool* localIsMaster) {
  if (!mds_mirror_map_) return false;
  bool is_master = false;
  const uint16_t peer = mds_mirror_map_->peer_osd_id(static_cast<uint16_t>(local_node_id_), &is_master);
  if (peer == 0) return false;
  *peerId = peer;
  *localIsMaster = is_master;
  return true;
}

bool App::HasMirrorMapper() { return mds_mirror_map_ != nullptr; }

// Hands out the two states as the numbers of their enum values. False means that the state is
// unknown, not that the peer is offline, and leaves the results untouched.
bool App::PeerState(uint32_t peerId, int* reach, int* consistency) {
  CombinedOsdState state;
  if (!mds_states_ || !mds_states_->GetState(static_cast<uint16_t>(peerId), state)) return false;
  *reach = static_cast<int>(state.reach_state);
  *consistency = static_cast<int>(state.consistency_state);
  return true;
}

bool App::IsLocalUpAndClean() {
  // Without a state store the answer is false, so the node does not count as clean before its
  // state is known.
  return mds_states_ && mds_states_->IsStateUpClean(static_cast<uint16_t>(local_node_id_));
}

namespace {

// The metadata store as the pending sweep sees it: a file reference and its holder count.
class StoreDisposalRefs final : public kv::DisposalMetaStore {
 public:
  // Shares ownership of the store, which therefore stays alive as long as this object does.
  explicit StoreDisposalRefs(std::shared_ptr<MetaStore> store) : store_(std::move(store)) {}
  std::unique_ptr<kv::DisposalFileRef> RefFile(EntryInfo* entry, bool count_use, bool disposal, bool warn_missing_dir,
                                               bool dentry_only, bool rof) override {
    FileRefOut ref = store_->RefFile(entry, count_use, disposal, warn_missing_dir, dentry_only, rof);
    // A file that could not be referenced gives null, so a returned handle always holds a file.
    if (!ref.file) return nullptr;
    return std::make_unique<Ref>(std::move(ref));
  }

 private:
  struct Ref final : kv::DisposalFileRef {
    explicit Ref(FileRefOut r) : ref(std::move(r)) {}
    // The inode's own references (a counted one counts once); the copy taken here not counted.
    long use_count() const override { return FileInodeCache::Plain(ref.file).use_count() - 1; }
    // Keeps the file referenced as long as the handle exists. A count of 3 on the inode is
    // reported as 2 by use_count.
    FileRefOut ref;
  };
  std::shared_ptr<MetaStore> store_;
};

}  // namespace

std::unique_ptr<kv::DisposalMetaStore> App::NewDisposalRefs(std::shared_ptr<MetaStore> store) {
  return std::make_unique<StoreDisposalRefs>(std::move(store));
}

unsigned App::scan_batch_size() { return config_ ? config_->scan_batch_size.Val() : setting_defaults::kScanBatchSize; }

bool App::gc_work_pause() { return config_ && config_->gc_work_pause.Val(); }

uint64_t App::gc_pefer_projquota_id() { return config_ ? config_->gc_pefer_projquota_id.Val() : 0; }

size_t App::GcQueueLength(bool s3) {
  // Only the indirect list is counted; direct works waiting in the same queue do not show in the
  // length.
  MultiWorkQueue* queue = s3 ? gc_s3_queue_.get() : gc_queue_.get();
  return queue ? queue->indirect_work_list_size() : 0;
}

// Returns 0 for a node without a group, the same value LocalMirrorGroup treats as no group.
uint16_t App::own_mirror_group_id() {
  return mds_mirror_map_ ? mds_mirror_map_->group_id(static_cast<uint16_t>(local_node_id_)) : 0;
}

bool App::support_standby() { return config_ && config_->support_standby.Val(); }

// Before the configuration is read, the settings answer their keys' defaults (setting_defaults).

double App::space_full_ratio() { return config_ ? config_->space_full_ratio.Val() : setting_defaults::kSpaceFullRatio; }

double App::inode_full_ratio() { return config_ ? config_->inode_full_ratio.Val() : setting_defaults::kInodeFullRatio; }

uint32_t App::dir_threshold() { return config_ ? config_->dir_threshold.Val() : setting_defaults::kDirThreshold; }

bool App::enable_client_xattr() {
  return config_ ? config_->enable_client_xattr.Val() : setting_defaults::kEnableClientXattr;
}

int App::resync_oplog_worker_queue_size() {
  return config_ ? config_->resync_oplog_worker_queue_size.Val() : setting_defaults::kResyncOplogWorkerQueueSize;
}

unsigned App::debug_resync_oplog_rpc_sleep_ms() {
  return config_ ? config_->debug_resync_oplog_rpc_sleep_ms.Val() : 0;
}

unsigned App::nr_threads_logsync() {
  return config_ ? config_->nr_threads_logsync.Val() : 0;
}

uint32_t App::sys_epoch() { return config_ ? config_->sys_epoch.load() : 0; }

unsigned App::nr_threads_treesync() {
  return config_ ? config_->nr_threads_treesync.Val() : 0;
}

// Does nothing without a configuration, which holds the counter; sys_epoch then answers 0.
void App::IncreaseSysEpoch() {
  if (config_) config_->IncreaseSysEpoch();
}

long App::sync_batch_size() { return config_ ? config_->sync_batch_size.Val() : setting_defaults::kSyncBatchSize; }

LocalKV* App::resync_kv() { return meta_kv_.get(); }

bool App::enable_client_acl() { return config_ ? config_->enable_client_acl.Val() : setting_defaults::kEnableClientAcl; }

bool App::GetRecycleCfg(uint32_t id, recycle::Recycle& out) {
  // Without a recycle store the result is false and out is not written.
  return recycle_store_ ? recycle_store_->GetRecycleCfg(id, out) : false;
}

// Returns a reference and so must always find a store: the one of the mirrored sessions if it
// exists, otherwise that of the default recycle environment.
EntryLockStore& App::entry_locks() {
  if (EntryLockStore* locks = GrantEntryLocks()) return *locks;
  return kv::DefaultRecycleEnv()->entry_locks();
}

OrvuErr App::RenewFileCtime(EntryInfo* entry) {
  MetaStore* store = meta_store_.get();
  return store != nullptr ? store->RenewFileCtime(entry) : OrvuErr::DontExist;
}

uint32_t App::GetRecycleIDByPath(const std::string& path) {
  return recycle_store_ ? recycle_store_->GetRecycleIDByPath(path) : 0;
}

uint32_t App::meta_dir_cache_limit() {
  return config_ ? config_->meta_dir_cache_limit.Val() : setting_defaults::kMetaDirCacheLimit;
}

std::string App::NodeId2ClientUuid(unsigned node_id) {
  return client_nodes_ ? client_nodes_->NodeId2ClientUuid(node_id) : std::string();
}

bool App::IsRootMirrored() { return mds_nodes_ && mds_nodes_->IsRootMirrored(); }
