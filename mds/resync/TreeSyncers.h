// The tree syncers of a full resync as one resizable set: thread i is a TreeSyncer with index i
// on the walker's queue, and the set follows "nr_threads_treesync" (0 or 1: one syncer) while
// the job joins it. The queue and the job outlive the set.
#pragma once

#include <cstdint>

#include "mds/resync/SyncSlaves.h"
#include "mds/resync/TreeSyncer.h"

inline std::array<uint64_t, 4> SyncSlaveFigures(const TreeSyncer& t) { return t.figures(); }

class TreeSyncers final : public SyncSlaves<TreeSyncer> {
 public:
  // Builds GetNewSize() syncers, indexes 0 .. n-1, not started.
  TreeSyncers(ManyWriteManyReadQueue<TreeDir>* queue, uint32_t buddyNodeId, ResyncJobCtl* job);
  ~TreeSyncers() = default;

  // "nr_threads_treesync" read anew, at least 1.
  unsigned GetNewSize() override;

 protected:
  void AddSlave(unsigned index) override;

 private:
  ManyWriteManyReadQueue<TreeDir>* queue_;
  const uint32_t buddy_node_id_;
  ResyncJobCtl* job_;
};
