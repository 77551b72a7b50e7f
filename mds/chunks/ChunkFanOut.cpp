/*
 * Holds the common steps of sending a file's chunk requests to its storage targets: copying what
 * is needed from the inode under its shared lock, building a route for a target, doing one request
 * and reply, and running a batch of works. The copies let a caller go on without holding the inode
 * lock. A queued work has to report through the counter, as FinishWork does, because RunWorksOn
 * does not return before the count is reached.
 */
#include "mds/chunks/ChunkFanOut.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/NetMessage.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/storage/FileInode.h"

namespace chunks {

ChunkTargets CopyTargets(FileInode& inode) {
  ChunkTargets out;
  {
    std::shared_lock lock(inode.inode_lock());
    out.pattern = inode.disk_inode().pattern;
  }
  // The pattern is a value the inode replaces, never changes in place, so the copy is stable.
  if (out.pattern) {
    // Without a pattern, type and ids keep their defaults.
    out.type = out.pattern->type();
    out.ids = out.pattern->ImmutableStripeOsds();
  }
  return out;
}

PathInfo CopyPathInfo(FileInode& inode) {
  std::shared_lock lock(inode.inode_lock());
  const DiskFileInode& rec = inode.disk_inode();
  return PathInfo{rec.orig_parent_uid, rec.orig_peid};
}

// The result has n entries whatever the inode has recorded: with n = 4 and recorded sizes 10 and
// 20 it is 10, 20, 0, 0.
std::vector<uint64_t> RecordedChunkSizes(FileInode& inode, size_t n) {
  std::vector<uint64_t> sizes(n, 0);
  std::shared_lock lock(inode.inode_lock());
  const std::vector<ChunkFileInfo>& infos = inode.chunk_infos();
  for (size_t i = 0; i < n && i < infos.size(); ++i) sizes[i] = static_cast<uint64_t>(infos[i].size);
  return sizes;
}

// With groups false, no group map is set, whatever the pattern type. Without an application only
// the id is filled in, which Exchange answers with UnknownOsd.
ReqRespOsd RouteFor(ChunkApp* app, uint16_t id, StripePatternType type, bool groups) {
  ReqRespOsd route;
  route.id = id;
  if (!app) return route;
  route.osd_mapper = app->osd_map();
  route.node_store = app->oss_nodes();
  route.state_store = app->osd_state_store();
  if (!groups) return route;
  switch (type) {
    case StripePatternType::kMirror:
      route.mirror_map = app->osd_mirror_groups();
      break;
    case StripePatternType::kStandby:
      route.standby_map = app->standby_groups();
      break;
    case StripePatternType::kEC:
      route.ec_map = app->ec_groups();
      break;
    default:
      break;
  }
  return route;
}

OrvuErr Exchange(ChunkApp* app, ReqRespOsd& route, NetMessage& req, ReqRespArgs& args) {
  args.req = &req;
  // Relies on the message numbering: a request's reply type is its own type plus one.
  args.resp_type = static_cast<unsigned>(req.msg_type()) + 1;
  args.timeout = app ? app->chunk_rpc_timeout() : RpcTimeoutCfg::Min(0);
  if (!route.osd_mapper || !route.node_store) return OrvuErr::UnknownOsd;
  OrvuErr err = MsgLib::SendReqToOsd(&route, &args);
  // Lets callers use resp_msg without a null check whenever the result is OK.
  if (err == OrvuErr::OK && !args.resp_msg) err = OrvuErr::InternalError;
  return err;
}

namespace {

// Waits for the works already queued when the frame is left, whatever the way out.
class QueuedWorksWait {
 public:
  explicit QueuedWorksWait(SynchronizedCounter& counter) : counter_(counter) {}
  // Counts only the works handed over. If queueing the third of three throws, this waits for two;
  // waiting for three would never end. Leaving earlier could destroy data that running works still
  // use.
  ~QueuedWorksWait() { counter_.WaitForCount(queued_); }
  QueuedWorksWait(const QueuedWorksWait&) = delete;
  QueuedWorksWait& operator=(const QueuedWorksWait&) = delete;
  void Add() { ++queued_; }

 private:
  SynchronizedCounter& counter_;
  uint32_t queued_ = 0;
};

}  // namespace

void RunWorks(ChunkApp* app, std::vector<std::unique_ptr<Work>>& works, SynchronizedCounter& counter) {
  MultiWorkQueue* queue = app ? app->comm_queue() : nullptr;
  RunWorksOn(queue, queue != nullptr && app->comm_workers_running(), works, counter);
}

void RunWorksOn(MultiWorkQueue* queue, bool workersRunning, std::vector<std::unique_ptr<Work>>& works,
                SynchronizedCounter& counter) {
  // Works queued with no worker running would never be counted, and the wait below would block
  // forever.
  if (!works.empty() && (!queue || !workersRunning)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No comm worker runs, run chunk works in the calling thread works={}",
             works.size());
    for (std::unique_ptr<Work>& work : works) {
      // Taking ownership here destroys each work right after it has run, before the next one
      // starts.
      std::unique_ptr<Work> own = std::move(work);
      own->Process(nullptr, 0, nullptr, 0);
    }
    works.clear();
    return;
  }
  QueuedWorksWait wait(counter);
  for (std::unique_ptr<Work>& work : works) {
    // Ownership is released only after the call returns, so if it throws, the vector still owns
    // the work and frees it.
    queue->AddDirectWork(work.get(), kAllUsers);
    (void)work.release();  // the queue owns it now
    wait.Add();
  }
  works.clear();
}

void FinishWork(OrvuErr result, OrvuErr* slot, SynchronizedCounter* counter) {
  *slot = result;
  // The count must rise last: the waiting thread may then return at once, read the slot, and
  // destroy both slot and counter.
  counter->IncCount();
}

}  // namespace chunks
