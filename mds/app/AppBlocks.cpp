// Blocked bucket links, the drain of the request workers, the full flag of the metadata
// directory and the master test.
#include <chrono>
#include <memory>
#include <mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/config/Config.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "mds/app/App.h"

namespace {

// Keeps two tables of blocked link ids, answers whether a link is blocked, and works out whether
// this node is full and whether it is master. Each table, indexed by type 0 or 1, has its own
// shared mutex, while blocked_ lets lookups skip both locks when nothing is marked. Blocking a new
// id goes in a fixed order: table, mark, then a drain through BlockNotify. The full flag and the
// master tests start from ReadMasterView.
constexpr auto kNotifyPollInterval = std::chrono::milliseconds(100);

}  // namespace

void App::OperateBlockID(int op, int type, int linkId) {
  if (type != 0 && type != 1) return;
  const uint32_t id = static_cast<uint32_t>(linkId);
  if (op == 0) {
    bool added;
    {
      // This lock must be gone before BlockNotify waits: a worker that looks up a link before
      // reaching its drain item needs the same mutex, and the wait would stall on it.
      std::unique_lock<std::shared_mutex> lock(block_set_locks_[type]);
      added = block_sets_[type].insert(id).second;
    }
    blocked_.store(true);
    // Every newly blocked id drains, not only the first: a request on this link that started
    // before the block must not still run when the management node is answered.
    if (added) BlockNotify();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "add block io link id successfully, link_id={}", linkId);
    return;
  }
  if (op != 1) return;
  {
    std::unique_lock<std::shared_mutex> lock(block_set_locks_[type]);
    // Cancelling an id that is absent, or cancelling it twice, leaves the mark alone and drains
    // nothing.
    if (block_sets_[type].erase(id) == 0) {
      lock.unlock();
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Recv to cancel block link not blocked id={} and do nothing", linkId);
      return;
    }
  }
  if (BlockedLinkCount(0) == 0 || BlockedLinkCount(1) == 0) BlockNotify();
  if (BlockedLinkCount(0) == 0 && BlockedLinkCount(1) == 0) blocked_.store(false);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Delete block io link id successfully link={}", linkId);
}

void App::LoadBlockLinkIDs(int type, const std::vector<uint32_t>& ids) {
  if (type != 0 && type != 1) return;
  for (uint32_t id : ids) {
    std::unique_lock<std::shared_mutex> lock(block_set_locks_[type]);
    block_sets_[type].insert(id);
  }
}

void App::ReplaceBlockLinkIDs(int type, const std::vector<uint32_t>& ids) {
  if (type != 0 && type != 1) return;
  {
    // Clearing and refilling share one exclusive lock, so a lookup sees the old table or the new
    // one, not an empty gap between them.
    std::unique_lock<std::shared_mutex> lock(block_set_locks_[type]);
    block_sets_[type].clear();
    block_sets_[type].insert(ids.begin(), ids.end());
  }
  // The tables are replaced one after the other: the mark follows what they hold now.
  blocked_.store(BlockedLinkCount(0) != 0 || BlockedLinkCount(1) != 0);
}

size_t App::BlockedLinkCount(int type) {
  if (type != 0 && type != 1) return 0;
  std::shared_lock<std::shared_mutex> lock(block_set_locks_[type]);
  return block_sets_[type].size();
}

bool App::IsBlockedLink(uint32_t linkId) {
  if (linkId == 0 || !blocked_.load()) return false;
  // One table's lock is released before the other is taken, so the answer is not a snapshot of
  // both at one instant.
  for (int type : {0, 1}) {
    std::shared_lock<std::shared_mutex> lock(block_set_locks_[type]);
    if (block_sets_[type].count(linkId)) return true;
  }
  return false;
}

bool App::IsBlockedLinkInTable(uint32_t linkId, int table) {
  if (linkId == 0 || !blocked_.load() || (table != 0 && table != 1)) return false;
  std::shared_lock<std::shared_mutex> lock(block_set_locks_[table]);
  return block_sets_[table].count(linkId) != 0;
}

// Gives each eligible worker one item and blocks until the counter reaches the number accepted.
// With 8 workers, one being the caller and one finishing, up to 6 items are pushed and the wait
// ends at that count.
void App::BlockNotify() {
  // Shared ownership, because the shutdown exit below can return while items are still queued and
  // holding the counter.
  auto counter = std::make_shared<BlockNotifyCounter>();
  unsigned pushed = 0;
  {
    std::shared_lock<std::shared_mutex> lock(worker_lock_);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Block notify work starting");
    Thread* self = Thread::CurrentThread();
    for (Worker* w : request_workers_) {
      // Only workers that will run the item count: the caller itself, and a worker that
      // finishes or stops, would never run it and the wait would last until shutdown.
      if (w == self || w->finishing() || w->IsTerminating()) continue;
      if (w->AddPersonalWork(new BlockNotifyWork(counter))) ++pushed;
    }
  }
  std::unique_lock<std::mutex> lock(counter->mutex);
  while (counter->count < pushed) {
    // The timeout bounds each sleep, so a shutdown is noticed even when no further signal comes.
    counter->cond.wait_for(lock, kNotifyPollInterval);
    if (counter->count >= pushed) break;
    lock.unlock();
    const bool stop = IsTerminating();
    lock.lock();
    if (stop) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Block notify exit as app is shutting down");
      return;
    }
  }
  lock.unlock();
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Block notify complete workers={}", pushed);
}

void App::BlockOsdNotify(unsigned short targetId) {
  (void)targetId;
  BlockNotify();
}

namespace {

struct MasterView {
  bool local_is_master = false;
  bool root_is_mirrored = false;
};

// A null store leaves its field false: without groups the node is not master, and without mds the
// root counts as unmirrored, which IsMasterServer turns into true.
MasterView ReadMasterView(MirrorMapper* groups, NodeStoreServers* mds, uint32_t localId) {
  MasterView view;
  // A node in no group counts as not master.
  if (groups && groups->group_id(static_cast<uint16_t>(localId), &view.local_is_master) == 0) {
    view.local_is_master = false;
  }
  view.root_is_mirrored = mds && mds->IsRootMirrored();
  ORVU_LOG(LogTopic::kKv, kLogCtx, "local_is_master={},root_is_mirrored={}", view.local_is_master,
           view.root_is_mirrored);
  return view;
}

}  // namespace

// Returns the flag's previous value, not the new one. A non-master node under a mirrored root
// clears the flag whatever the sizes say.
bool App::UpdateMdsWriteFlag(int64_t totalSize, int64_t freeSize, int64_t totalInodes, int64_t freeInodes) {
  const MasterView view = ReadMasterView(mds_mirror_map_.get(), mds_nodes_.get(), local_node_id_);
  if (!view.local_is_master && view.root_is_mirrored) return mds_full_.exchange(false);

  const double spaceRatio = space_full_ratio();
  const double inodeRatio = inode_full_ratio();
  // Usage must exceed the limit, not just reach it: with total 1000 and ratio 0.75, free 250 gives
  // 750 < 750 and is not full, while free 249 gives 750 < 751 and is.
  bool full = static_cast<int64_t>(static_cast<double>(totalSize) * spaceRatio) < totalSize - freeSize;
  if (!full) full = static_cast<int64_t>(static_cast<double>(totalInodes) * inodeRatio) < totalInodes - freeInodes;
  if (!full) return mds_full_.exchange(false);
  // Setting and reading in one step means only the call that turns the flag on logs the warning.
  const bool was = mds_full_.exchange(true);
  if (!was) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "MDS is full. total_size={}, free_size={},total_inodes={}, inodes_free={}, space_full={}, inode_full={}",
             totalSize, freeSize, totalInodes, freeInodes, spaceRatio, inodeRatio);
  }
  return was;
}

bool App::IsMasterServer() {
  const MasterView view = ReadMasterView(mds_mirror_map_.get(), mds_nodes_.get(), local_node_id_);
  return view.local_is_master || !view.root_is_mirrored;
}

// Stricter than IsMasterServer: a node that is not master under an unmirrored root gets false here
// and true there.
bool App::redo_is_group_master() {
  return ReadMasterView(mds_mirror_map_.get(), mds_nodes_.get(), local_node_id_).local_is_master;
}
