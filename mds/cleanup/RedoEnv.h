// What the rmdir redo log needs of the server around it: the database and metadata store, the
// entry locks, the "redow" queue, the mastership and resync state, the owner and secondary
// requests, the mirror-pair marking and clocks a test can replace. The application implements
// it and outlives the manager and its works. Calls come from the "redomgr" thread and the
// "redow" workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class EntryLockStore;
class MetaKV;
class MetaStore;
class MirrorMapper;
class MultiWorkQueue;
class NodeStoreServers;
class OsdStateStore;
class SyncRedoLogMsg;
struct ReqRespArgs;

namespace cleanup {

// An answer from another server: delivered false when no reply came (send failed, timed out,
// no node known); result is the reply's then.
struct RedoPeerReply {
  bool delivered = false;
  OrvuErr send_err = OrvuErr::OK;  // why nothing was delivered
  OrvuErr result = OrvuErr::OK;
};

class RedoEnv {
 public:
  virtual ~RedoEnv() = default;

  // Null while they do not exist.
  virtual MetaKV* redo_meta_kv() = 0;
  virtual MetaStore* redo_meta_store() = 0;
  virtual EntryLockStore* redo_entry_locks() = 0;
  // Master of its metadata mirror group, or the root is not mirrored.
  virtual bool redo_is_master() = 0;
  // Master of its metadata mirror group (false in none).
  virtual bool redo_is_group_master() = 0;
  // The application's termination flag.
  virtual bool redo_shutting_down() = 0;
  // A resync of the mirror secondary runs.
  virtual bool redo_resync_running() = 0;

  // The "redow" queue and the works waiting in it.
  virtual MultiWorkQueue* redo_work_queue() = 0;
  virtual size_t redo_queue_length() = 0;

  // Read once when the manager's loop starts.
  virtual uint32_t redo_switch_delay_ms() = 0;
  // The owner id under which this server holds an entry (its mirror group for a mirrored one);
  // 0: none known, every inode counts as another server's.
  virtual uint32_t redo_local_owner_id(bool mirrored) = 0;

  // The metadata servers' registry, state store and mirror groups, for the requests below.
  virtual NodeStoreServers* redo_mds_nodes() = 0;
  virtual OsdStateStore* redo_mds_states() = 0;
  virtual MirrorMapper* redo_mds_mirror_map() = 0;

  // StatMsg (2015) for ei to the node named by its owner id; the 2016 reply's result.
  virtual RedoPeerReply redo_stat_owner(const EntryInfo& ei);
  // RmLocalDirMsg (2039) for ei to the node named by its owner id; the 2040 reply's result (an
  // inode gone already answers DontExist, with its dentries folders taken all the same).
  virtual RedoPeerReply redo_rm_owner_inode(const EntryInfo& ei);
  // msg to the secondary of the local metadata mirror group; the 1181 reply's result.
  virtual RedoPeerReply redo_tell_secondary(SyncRedoLogMsg& msg);
  // Switches the op-log cache to its flush state for `who` and wakes its thread when that took
  // effect.
  virtual void redo_flush_oplog_cache(const std::string& who);
  // An rmdir of this server left its record not knowing whether the owner removed the inode:
  // the redo passes take it soon (RedoLogMgr::SettleSoon); nothing without a manager.
  virtual void redo_settle_soon(const std::string& eid) { (void)eid; }
  // Marks the local mirror pair as needing a (not full) resync; the marking's result.
  virtual bool redo_mark_needs_resync(const std::string& reason) = 0;

  // Coarse monotonic clock in ms, and wall-clock seconds (time(nullptr)).
  virtual uint64_t redo_steady_ms();
  virtual int64_t redo_now_sec();

 private:
  RedoPeerReply SendToOwner(const EntryInfo& ei, ReqRespArgs& args);
};

}  // namespace cleanup
