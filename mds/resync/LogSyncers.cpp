/*
 * Builds the set of log syncers for one buddy node and adds the operation-log backlog and gap
 * count to the set's own counters when statistics are asked for.
 */
#include "mds/resync/LogSyncers.h"

#include "mds/kv/MetaKV.h"
#include "mds/resync/ResyncApp.h"

LogSyncers::LogSyncers(MetaKV* kv, uint32_t buddyNodeId, ResyncJobCtl* job)
    : SyncSlaves(false), kv_(kv), buddy_node_id_(buddyNodeId), job_(job) {
  // Runs in the body, once the members are set, because AddSlave hands buddy_node_id_ and job_ to
  // each syncer.
  Populate(GetNewSize());
}

unsigned LogSyncers::GetNewSize() { return LogSyncer::GetNewSize(); }

void LogSyncers::AddSlave(unsigned index) {
  slaves().push_back(std::make_unique<LogSyncer>(static_cast<uint8_t>(index), buddy_node_id_, job_));
}

uint64_t LogSyncers::Backlog(uint64_t seqId, uint64_t first, uint64_t last, bool resyncRunning) {
  // With first 100, a seqId of 120 gives 20, and a seqId of 90 gives 0.
  if (resyncRunning) return seqId > first ? seqId - first : 0;
  // A cursor recorded below the start (a cleared log) is no backlog, not a wrapped one.
  return last > first ? last - first : 0;
}

LogSyncers::Stats LogSyncers::CollectStats() {
  const Figures f = CollectFigures();
  Stats s;
  s.synced = f[0];
  s.errors = f[1];
  if (kv_ != nullptr) {
    ResyncApp* app = ResyncApp::OfCurrentThread();
    // A calling thread without an app counts as not running, so the backlog is then last - first.
    const bool running = app != nullptr && app->mirror_resync_running();
    const kv::LogSeq::StatsFigures seq = kv_->log_seq().stats_figures();
    s.backlog = Backlog(seq.seq_id, seq.first, seq.last, running);
    s.gaps = seq.gaps;
  }
  return s;
}
