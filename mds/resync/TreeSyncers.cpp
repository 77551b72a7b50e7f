/*
 * Builds syncers that share one queue, job and mirror node id; their number comes from the calling
 * thread's application, and a thread without one gets a single syncer.
 */
#include "mds/resync/TreeSyncers.h"

#include "mds/resync/ResyncApp.h"

TreeSyncers::TreeSyncers(ManyWriteManyReadQueue<TreeDir>* queue, uint32_t buddyNodeId, ResyncJobCtl* job)
    : SyncSlaves(true), queue_(queue), buddy_node_id_(buddyNodeId), job_(job) {
  Populate(GetNewSize());
}

unsigned TreeSyncers::GetNewSize() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  const unsigned n = app ? app->nr_threads_treesync() : 0;
  return n > 1 ? n : 1;
}

void TreeSyncers::AddSlave(unsigned index) {
  slaves().push_back(std::make_unique<TreeSyncer>(queue_, static_cast<unsigned char>(index), buddy_node_id_, job_));
}
