// The run-time configuration pass: the map from the master management node, the keys handled
// by the application itself, and the resizing of the listeners and the worker pools.
#include <mutex>
#include <shared_mutex>

#include "common/config/Config.h"
#include "common/config/ConfigTkWorkers.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/nodes/ConfigDownload.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/StringTk.h"
#include "mds/app/App.h"
#include "mds/app/ConnListenerAdjust.h"
#include "mds/resync/StaleCleaners.h"

namespace {

// An audit file is opened by this process as root: a path from the network must name a file
// plainly, never climb out of where it points.
bool IsPlainAbsolutePath(const std::string& path) {
  // Refuses empty and relative paths such as audit.log.
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts;
  StringTk::explode(path, '/', &parts);
  for (const std::string& part : parts) {
    // Whole parts are compared, so /var/../etc/x is refused while /var/log/a..b passes.
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// Takes "events:path" or a path alone, which leaves the events empty. With more than two parts the
// value is refused, so a path cannot contain a colon. Returns false if the value is refused or
// there is no logger, and in both cases the audit setting stays as it was.
bool App::ApplyLogAudit(const std::string& value) {
  std::vector<std::string> parts;
  StringTk::explode(value, ':', &parts);
  std::string events;
  std::string path;
  if (parts.size() == 2) {
    events = parts[0];
    path = parts[1];
  } else if (parts.size() == 1) {
    path = parts[0];
  } else if (parts.size() > 2) {
    return false;
  }
  // An empty path skips the check and is passed on, as there is nothing to open by that name.
  if (!path.empty() && !IsPlainAbsolutePath(path)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused log_audit path={}: not a plain absolute path", path);
    return false;
  }
  return Logger::logger_ && Logger::logger_->UpdateLogAuditVec(events, path);
}

// One pass in a fixed order: fetch the map, treat the special keys, store the rest, then bring
// listeners and workers in line with the stored values. If the map cannot be fetched, nothing is
// changed. The result of ApplyLogAudit is not used, so a refused audit value does not hold up the
// other keys.
void App::DownloadAndApplyDynamicConfig() {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Start to sync config");
  std::map<std::string, std::string> kv;
  if (!ConfigTk::DownloadConfigMap([this] { return RefMasterMgr(); }, NodeType::kMds, local_node_id_, kv)) return;

  if (auto it = kv.find("log_audit"); it != kv.end()) ApplyLogAudit(it->second);
  if (auto it = kv.find("cidr_priority"); it != kv.end()) {
    {
      // Changed under its own lock, as a string must not be read while it is assigned. The key is
      // then taken out of the map so that DynamicSetConfig does not handle it as well.
      std::unique_lock<std::shared_mutex> lock(config_->cidr_priority_lock);
      config_->cidr_priority = it->second;
    }
    kv.erase(it);
  }
  const unsigned nr_workers = config_->nr_workers.Val();
  for (const char* key : {"nr_threads_treesync", "nr_threads_logsync"}) {
    auto it = kv.find(key);
    if (it == kv.end()) continue;
    const unsigned wanted = StringTk::StrToUInt(it->second);
    // With 8 workers a wanted 12 is rewritten to "8" in the map itself, so DynamicSetConfig stores
    // the lowered number. A key that is not in the map is not added.
    if (wanted > nr_workers) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "key={} cant be more than {} expect_val={}", key, nr_workers, wanted);
      it->second = std::to_string(nr_workers);
    }
  }
  config_->DynamicSetConfig(kv);

  {
    // Shared: an overlapping pass may be changing the listener list.
    std::shared_lock<std::shared_mutex> lock(worker_lock_);
    // The block ends the shared lock before DynamicAddOrStopThreads takes the same mutex
    // exclusively; a thread that still held it would block itself.
    const bool polling = config_->enable_polling_mode.Val();
    for (auto& listener : conn_listeners_) listener->set_polling_mode(polling);
  }
  std::list<Thread*> stopped;
  DynamicAddOrStopThreads(stopped);
  // Joined after the worker lock has been released. A stopping thread may still need that lock,
  // and waiting for it with the lock held could then never end.
  ConfigTk::JoinThreadList(stopped);
  config_->DynamicSync();
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Sync config finished");
}

// The form used as the "config" step at start: it stores the values and reports whether the map
// came, which the download loop needs to know. Unlike the run-time pass it neither applies the
// audit setting nor limits the sync threads nor adjusts any thread.
bool App::DownloadAndUpdateConfig() {
  std::map<std::string, std::string> kv;
  if (!ConfigTk::DownloadConfigMap([this] { return RefMasterMgr(); }, NodeType::kMds, local_node_id_, kv)) {
    return false;
  }
  if (auto it = kv.find("cidr_priority"); it != kv.end()) {
    {
      std::unique_lock<std::shared_mutex> lock(config_->cidr_priority_lock);
      config_->cidr_priority = it->second;
    }
    kv.erase(it);
  }
  config_->DynamicSetConfig(kv);
  return true;
}

// Threads taken out of service are added to stopped, and the caller must join them once this
// method has returned and the lock is free. The lock is exclusive because the listener and worker
// lists are changed.
void App::DynamicAddOrStopThreads(std::list<Thread*>& stopped) {
  std::unique_lock<std::shared_mutex> lock(worker_lock_);
  // Tested with the lock held, before any list is touched: once the flag is set, a late pass adds
  // no thread that the shutdown would have to find.
  if (stopping_.load()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "App stopping. Will not adjust workers");
    return;
  }
  const unsigned nr_queues = config_->nr_work_queues.Val();
  const unsigned per_queue = RequestWorkersPerQueue();
  const uint32_t buf = config_->worker_bufsize.Val();
  const uint32_t comm_buf = config_->conn_comm_bufsize.Val();

  nr_conn_listeners_ = config_->nr_conn_listeners.Val();
  ConfigTk::DynamicAddOrStopConnListeners<MetaTCPServer>(conn_listeners_, stopped, nr_conn_listeners_,
                                                         [this](unsigned n) { return MakeListener(n); });

  // Brings the workers of one queue to count; the list may also hold workers of other queues, as
  // background_workers_ does for gc, s3, redo and link. The queue is passed as a weak pointer, so
  // the arguments do not keep it alive. The braces left in the name format are for the worker's
  // number.
  auto adjust = [&stopped](unsigned count, std::list<Worker*>& list, std::weak_ptr<MultiWorkQueue> queue,
                           QueueWorkType type, uint32_t bufSize, const std::string& format, int nice) {
    ConfigTk::WorkerArgs args;
    args.count = static_cast<int>(count);
    args.workers = &list;
    args.queue = std::move(queue);
    args.work_type = type;
    args.buf_size = bufSize;
    args.name_format = format;
    args.extra_buf_size = 0;
    args.nice_inc = nice;
    ConfigTk::DynamicAdjustWorkers(args, stopped);
  };
  for (unsigned i = 0; i < nr_queues; ++i) {
    std::shared_ptr<MultiWorkQueue>& queue = work_queues_[static_cast<uint16_t>(i)];
    // An existing queue is kept, so work waiting in it is not lost; one is made only for an index
    // that had none.
    if (!queue) queue = std::make_shared<MultiWorkQueue>(static_cast<uint16_t>(i), 1000);
    // The count is per queue: 4 queues with 3 workers each make 12 request workers, with the name
    // prefixes w0- to w3-.
    adjust(per_queue, request_workers_, queue, QueueWorkType::kNormal, buf, "w" + std::to_string(i) + "-{}", 0);
  }
  // The one pool here with a nice value of -1, which puts control work slightly ahead of the other
  // workers; a negative value needs the privilege to raise priority.
  adjust(config_->nr_threads_control.Val(), control_workers_, control_queue_, QueueWorkType::kNormal, buf,
         "control{}", -1);
  adjust(config_->nr_threads_gc.Val(), background_workers_, gc_queue_, QueueWorkType::kNormal, buf, "gcw{}", 0);
  adjust(config_->nr_threads_s3_gc.Val(), background_workers_, gc_s3_queue_, QueueWorkType::kNormal, buf, "gcs3w{}",
         0);
  adjust(config_->s3_flush_limit.Val(), background_workers_, s3_queue_, QueueWorkType::kNormal, buf, "s3w{}", 0);
  adjust(config_->nr_threads_redo.Val(), background_workers_, redo_queue_, QueueWorkType::kNormal, buf, "redow{}", 0);
  adjust(config_->nr_bucketlink.Val(), background_workers_, link_queue_, QueueWorkType::kNormal, buf, "linkw{}", 0);
  // Close workers made at run time get no priority boost (those of the start keep theirs).
  adjust(config_->nr_threads_close.Val(), close_workers_, close_queue_, QueueWorkType::kNormal, buf, "close{}", 0);
  adjust(config_->nr_threads_migrate.Val(), migrate_workers_, migrate_queue_, QueueWorkType::kNormal, buf,
         "migrate{}", 0);
  // From here on the workers take direct work and use conn_comm_bufsize for their buffers, not
  // worker_bufsize. They share comm_workers_, while each kind keeps its own queue and count.
  adjust(config_->nr_threads_comm.Val(), comm_workers_, comm_queue_, QueueWorkType::kDirect, comm_buf, "commw{}", 0);
  adjust(config_->nr_threads_s3_get.Val(), comm_workers_, s3_get_queue_, QueueWorkType::kDirect, comm_buf,
         "s3getw{}", 0);
  adjust(config_->nr_threads_s3_put.Val(), comm_workers_, s3_put_queue_, QueueWorkType::kDirect, comm_buf,
         "s3putw{}", 0);
  adjust(config_->nr_threads_unlink.Val(), comm_workers_, unlink_queue_, QueueWorkType::kDirect, comm_buf,
         "unlinkw{}", 0);
  adjust(config_->nr_threads_s3_unlink.Val(), comm_workers_, s3_unlink_queue_, QueueWorkType::kDirect, comm_buf,
         "unlinks3w{}", 0);
  // The cleaners manage their own threads but use the same stopped list, so these are joined along
  // with the rest.
  if (stale_cleaners_) stale_cleaners_->AdjustNrThreadsStaleClean(config_->nr_threads_stale_clean.Val(), stopped);
}
