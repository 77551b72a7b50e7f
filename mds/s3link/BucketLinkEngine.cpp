/*
 * Feeds the link work queue in passes, first with preload records from the database, then with
 * flush scans for links flagged to run now. A preload's entry id is held in the in-flight set from
 * before its work is queued until RemoveInflight, so a record met again in a later pass isn't
 * queued twice. Wake and the waiting between passes come from S3Engine.
 */
#include "mds/s3link/BucketLinkEngine.h"

#include <cstdlib>
#include <list>
#include <memory>

#include "common/net/message/S3Cfg.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/BucketLinkWork.h"
#include "mds/tiering/S3ScanWork.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"

namespace s3link {

int BucketLinkEngine::PassIntervalMs() {
#ifdef ORVU_TEST_HOOKS
  if (const char* v = std::getenv("ORVU_BUCKETLINK_PASS_MS")) {
    const long ms = std::strtol(v, nullptr, 10);
    // Zero, negative, non-numeric or over-long values fall through to the default: "250" gives 250
    // ms, "70000" gives 60000.
    if (ms > 0 && ms <= kPassIntervalMs) return static_cast<int>(ms);
  }
#endif
  return kPassIntervalMs;
}

BucketLinkEngine::BucketLinkEngine(tiering::TieringApp* app, BucketLinkEnv* env, MonoClock clock)
    : S3Engine("bucketlink", app, std::move(clock), PassIntervalMs()), env_(env) {}

BucketLinkEngine::~BucketLinkEngine() = default;

void BucketLinkEngine::Wake() { S3Engine::Wake(); }

void BucketLinkEngine::Pass() {
  // Without a database only the preload scan is skipped; flagged links are still handled.
  if (MetaKV* kv = app_->meta_kv()) {
    kv->ScanLinkKeyAndPreload([this](std::string eid, std::string peid, std::string key, unsigned long number) {
      return QueuePreload(eid, peid, key, number);
    });
  }
  PassOverLinks();
}

int BucketLinkEngine::QueuePreload(const std::string& eid, const std::string& peid, const std::string& key,
                                   uint64_t number) {
  MultiWorkQueue* queue = env_->link_work_queue();
  if (queue == nullptr) return kStopScan;
  // The size is tested before the id is inserted, so a refused record leaves nothing in the set.
  // With 99999 works waiting the record is accepted, with 100000 it is refused.
  if (queue->indirect_work_list_size() < kQueueThreshold) {
    {
      std::unique_lock lock(inflight_lock_);
      // The record stays and comes again with a later pass.
      if (!inflight_.insert(eid).second) return kRecordTaken;
    }
    // The id is already in the set here, since a worker may finish and call RemoveInflight before
    // this call returns.
    queue->AddIndirectWork(new BucketLinkWork(eid, peid, key, this, number), kUserId);
    return kRecordTaken;
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "BucketLink work queue reach threshold max={}", kQueueThreshold);
  if (!IsMaster()) return kStopScan;
  return IsTerminating() ? kStopScan : kQueueFull;
}

void BucketLinkEngine::RemoveInflight(const std::string& eid) {
  size_t removed = 0;
  {
    std::unique_lock lock(inflight_lock_);
    removed = inflight_.erase(eid);
  }
  // Nothing was erased: the id was never inserted or had already been removed.
  if (removed != 1) ORVU_LOG(LogTopic::kS3, kLogWarn, "Found invalid count inflight item eid={}", eid);
}

// The answer can be outdated as soon as the lock is released.
bool BucketLinkEngine::IsInflight(const std::string& eid) {
  std::shared_lock lock(inflight_lock_);
  return inflight_.count(eid) != 0;
}

void BucketLinkEngine::PassOverLinks() {
  S3Store* store = app_->tiering_s3_store();
  MultiWorkQueue* queue = env_->link_work_queue();
  // Tested before any flag is read, because reading a flag also clears it: a pass without a queue
  // leaves the requests raised for a later one.
  if (store == nullptr || queue == nullptr) return;
  std::list<S3LinkCfg> links;
  store->ListS3LinkCfg(links);
  for (const S3LinkCfg& link : links) {
    if (!store->GetAndResetExecNowByS3LinkId(link.link_id)) continue;
    if (!AddRunning(link.link_id)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "s3link={} is already in flush", link.link_id);
      continue;
    }
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Will scan s3link={}", link.link_id);
    // The pointer owns the work until it is released to the queue, so an exception while the link
    // is copied in leaks nothing.
    auto work = std::make_unique<tiering::S3ScanWork>(this);
    work->SetS3LinkCfg(link);
    queue->AddIndirectWork(work.release(), kUserId);
  }
}

}  // namespace s3link
