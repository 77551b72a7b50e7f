// What the management sync (CoreSync) needs of the application beyond AbstractApp (control
// queue, configuration) and NodesApp (local node): the registries and cluster maps it fills, the
// root inode, the settings it reads at each call, and the neighbours it tells of a decision (the
// NIC reporter, the mirror resyncer and the needs-resync check). The metadata server's App
// implements every hook (all pure, so a hook it lacks does not build); where a store or module
// is absent its object is null, and the steps then change nothing there. Calls come from the main thread at start-up and from the
// sync threads afterwards; every store locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class AwsS3ClientPool;
class CoreSync;
class LockingNotifier;
class MetaKV;
class MetaStore;
class MultiWorkQueue;
class NodeStoreClients;
class S3Store;
class SessionStore;
class SwitchOssMasterJob;
struct S3BucketCfg;
struct S3LinkCfg;
struct S3TieringCfg;
struct SyncClientsContext;
namespace recycle {
struct Recycle;
}
class ECMapper;
class ExceededQuotaIface;
class MirrorMapper;
class Node;
class NodeCapacityPools;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class PoolStore;
class StandbyMapper;

class SyncApp {
 public:
  virtual ~SyncApp() = default;

  // The SyncApp of the calling thread's application, or null.
  static SyncApp* OfCurrentThread();

  // The master management node; when none is known the application runs its discovery once on
  // udp_port and asks again. Null when there still is none.
  virtual std::shared_ptr<Node> RefMasterMgr(int udp_port) = 0;

  virtual NodeStoreServers* mgr_nodes() = 0;
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  virtual OsdMapper* osd_map() = 0;
  virtual MirrorMapper* osd_mirror_groups() = 0;
  virtual MirrorMapper* mds_mirror_groups() = 0;
  virtual OsdStateStore* osd_state_store() = 0;
  virtual OsdStateStore* mds_state_store() = 0;
  virtual PoolStore* pools() = 0;
  virtual StandbyMapper* standby_groups() = 0;
  virtual ECMapper* ec_groups() = 0;
  // The application's one management-sync object; null before it is built.
  virtual CoreSync* core_sync() = 0;
  // The capacity layers of the metadata servers and of their mirror groups.
  virtual NodeCapacityPools* mds_layers() = 0;
  virtual NodeCapacityPools* mds_group_layers() = 0;
  // The per-target exceeded-quota stores; null while the server keeps none.
  virtual ExceededQuotaIface* exceeded_quota_stores() = 0;
  // The quota enforcement switch of the configuration (no key: the mgr's answer sets it).
  virtual bool quota_enforcement() = 0;
  virtual void set_quota_enforcement(bool on) = 0;

  // conn_mds_port_udp and conn_mds_port.
  virtual uint16_t conn_mds_port_udp() = 0;
  virtual uint16_t conn_mds_port() = 0;
  // The build version text registration carries.
  virtual std::string version_str() = 0;
  // timeout_osd_pending in seconds, read at each call.
  virtual unsigned timeout_osd_pending_secs() = 0;
  // The network-plane list (comma-separated CIDRs in priority order), read under its lock.
  virtual std::string network_planes() = 0;
  // mds_data_dir, space_full_ratio and inode_full_ratio, read at each call.
  virtual std::string mds_data_dir() = 0;
  virtual double space_full_ratio() = 0;
  virtual double inode_full_ratio() = 0;

  // The root directory inode takes a new owner: with mirrored its mirrored flag is set first
  // (never cleared here); then the owner is set and the inode saved.
  virtual void SetRootInodeOwner(uint32_t owner_id, bool mirrored) = 0;
  // The mgr's record of the local node: the NIC reporter pushes the local NIC states at once
  // when it differs from the local NICs.
  virtual void CheckNicReport(const std::shared_ptr<Node>& local_as_seen_by_mgr) = 0;
  // The mirror resyncer's force-full mark (set under its own lock): the next resync of the
  // buddy is a full one.
  virtual void RequestFullResync() = 0;
  // After a publication of the local state: starts the buddy's resync when this server is master
  // and the buddy needs one (MirrorCommTk::CheckMirrorNeedsResync).
  virtual void CheckMirrorNeedsResync() = 0;
  // This server became the master of its mirror group (it was the secondary): what the old
  // master left under way on the group's behalf is finished from here (recorded moves).
  virtual void OnSwitchedToMaster() = 0;
  // The local consistency state became clean after it was not: a master refuses the group's
  // requests until then (its own resolvers' too), so what waits on them goes on now.
  virtual void OnLocalStateClean() = 0;
  // The settles OnSwitchedToMaster runs are owed from the moment this server is seen as the
  // secondary; while owed, it answers nothing as master.
  virtual void OweSwitchSettles() = 0;
  virtual bool SwitchSettlesOwed() = 0;
  // The loop settings, read at each call: timeout_loop_sleep, interval_update_osd_states,
  // osd_down_timeout_sec (seconds) and enable_down_when_stop.
  virtual unsigned timeout_loop_sleep_secs() = 0;
  virtual unsigned interval_update_osd_states_secs() = 0;
  virtual unsigned osd_down_timeout_secs() = 0;
  virtual bool enable_down_when_stop() = 0;

  // The storage-failure mark clears the disk-state flag (true from start-up): the database's
  // cache then does not flush at exit.
  virtual void ClearDiskState() = 0;
  // Puts task on the configuration timer queue, delay_ms from now; nothing once it stops.
  virtual void EnqueueConfigTask(uint32_t delay_ms, std::function<void()> task) = 0;

  // The S3 and recycle-bin configurations, replaced as a whole by their downloads.
  virtual void SyncS3Info(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                          const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                          const std::vector<S3LinkCfg>& links) = 0;
  virtual void SyncRecycleInfo(const std::map<uint32_t, recycle::Recycle>& bins) = 0;
  // The block-link id exchange with mgr (2185 with 2, 0, 0): OK with the reply's result and two
  // lists, a transport error, or NotSupported in a server without bucket links.
  virtual OrvuErr FetchBlockLinkIDs(Node& mgr, uint32_t* result, std::vector<uint32_t>* ids0,
                                    std::vector<uint32_t>* ids1) = 0;
  // The block-link tables: the active flag and the replacement of table kind (0 or 1).
  virtual void SetBlockLinksActive() = 0;
  virtual void LoadBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) = 0;
  // Table kind becomes exactly ids (a new master's reload: an id the mgr unblocked meanwhile
  // must not stay blocked).
  virtual void ReplaceBlockLinkIDs(int kind, const std::vector<uint32_t>& ids) = 0;

  // The application's master-switch flag: set by the IO-block request, cleared only by the
  // master check. Exchange answers the previous value.
  virtual bool switch_in_progress() = 0;
  virtual bool ExchangeSwitchInProgress(bool on) = 0;
  // The master switch IO-block job; null before it is built.
  virtual SwitchOssMasterJob* switch_master_job() = 0;
  // The worker barrier: returns once every request worker finished what it was running, or the
  // application stops. The id is not used.
  virtual void BlockOsdNotify(unsigned short id) = 0;
  // The queue served by the mirror-communication workers ("commw").
  virtual MultiWorkQueue* comm_queue() = 0;
  // What the client synchronisation and the session purge reach: the client registry, the
  // local and the mirrored session store, the metadata store that closes the purged files, the
  // notifier of granted lock waiters. Null or false while absent.
  virtual NodeStoreClients* client_nodes() = 0;
  virtual SessionStore* session_store() = 0;
  virtual SessionStore* mirrored_session_store() = 0;
  virtual MetaStore* store_meta_store() = 0;
  virtual LockingNotifier* locking_notifier() = 0;
  // lock_timeout_ms, read at each call.
  virtual uint64_t purge_lock_timeout_ms() = 0;
  // Hands the client list and the kept session ids to the mirror peer (the client-list stream
  // of the resync); the exchange's result. NotSupported in a server without that stream.
  virtual int SyncClientsToPeer(uint32_t peer_id, const std::vector<std::shared_ptr<Node>>& clients,
                                const std::list<uint32_t>& kept_ids) = 0;

  // The housekeeping timer queues: the general one, the connection checks and the S3 client
  // pools. A task is put on the queue delay_ms from now; nothing once the queue stops.
  enum class TimerKind { kGeneral, kConnCheck, kS3Clients };
  virtual void EnqueueTimerTask(TimerKind kind, uint32_t delay_ms, std::function<void()> task) = 0;
  // The metadata database, the pool of S3 clients and the S3 bucket configurations the
  // housekeeping acts on; null while absent.
  virtual MetaKV* meta_kv() = 0;
  virtual AwsS3ClientPool* s3_client_pool() = 0;
  virtual S3Store* s3_store() = 0;
  // enable_multi_channel (static).
  virtual bool enable_multi_channel() = 0;

  // The MDS-full flag from the published figures (the application's rule); only publication
  // calls it. Returns the previous flag.
  virtual bool UpdateMdsWriteFlag(int64_t total_bytes, int64_t free_bytes, int64_t total_inodes,
                                  int64_t free_inodes) = 0;
};
