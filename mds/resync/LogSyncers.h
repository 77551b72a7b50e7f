// The log syncers of a resync as one set of fixed size ("nr_threads_logsync", 0 or 1: one
// syncer), and the operation-log figures of the statistics. The database and the job outlive
// the set.
#pragma once

#include <cstdint>

#include "mds/resync/LogSyncer.h"
#include "mds/resync/SyncSlaves.h"

class MetaKV;

// synced, errors; the other two unused.
inline std::array<uint64_t, 4> SyncSlaveFigures(const LogSyncer& t) { return {t.synced(), t.errors(), 0, 0}; }

class LogSyncers final : public SyncSlaves<LogSyncer> {
 public:
  struct Stats {
    uint64_t synced = 0;
    uint64_t errors = 0;
    uint64_t backlog = 0;
    uint64_t gaps = 0;
  };

  // Builds GetNewSize() syncers, indexes 0 .. n-1, not started. kv may be null (no backlog).
  LogSyncers(MetaKV* kv, uint32_t buddyNodeId, ResyncJobCtl* job);
  ~LogSyncers() = default;

  unsigned GetNewSize() override;
  // The set's two figures, then the operation-log backlog and gap count.
  Stats CollectStats();
  // The backlog while the resync runs (seq_id - first, 0 when not above) and after it ended
  // (last - first).
  static uint64_t Backlog(uint64_t seqId, uint64_t first, uint64_t last, bool resyncRunning);

 protected:
  void AddSlave(unsigned index) override;

 private:
  MetaKV* kv_;
  const uint32_t buddy_node_id_;
  ResyncJobCtl* job_;
};
