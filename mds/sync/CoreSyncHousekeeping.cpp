// The self re-arming housekeeping tasks of the timer queues: the entry-id counter's time part,
// the directory-cache statistics, the database flush, the expiry of low-priority streams, the
// idle S3 clients and the recovery of S3 endpoints that were marked down.
#include <ctime>
#include <list>
#include <memory>

#include "common/net/message/S3Cfg.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/MetaStore.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsS3Client.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/http/S3Client.h"

void CoreSync::UpdateEidTimer() {
  UpdateEidTimerAt(static_cast<uint32_t>(time(nullptr)));
  if (SyncApp* app = SyncApp::OfCurrentThread()) {
    app->EnqueueTimerTask(SyncApp::TimerKind::kGeneral, kEidTimerMs, &CoreSync::UpdateEidTimer);
  }
}

void CoreSync::UpdateEidTimerAt(uint32_t now_secs) {
  // Compare-and-exchange: an id taken meanwhile is never followed by a lower counter value.
  StorageTk::RaiseIdCounterTimeBase(now_secs);
}

void CoreSync::UpdateDirCacheStat() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return;
  if (MetaStore* store = app->store_meta_store()) store->UpdateDirCacheStat();
  app->EnqueueTimerTask(SyncApp::TimerKind::kGeneral, kDirCacheStatMs, &CoreSync::UpdateDirCacheStat);
}

void CoreSync::FlushKVAll() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return;
  if (MetaKV* kv = app->meta_kv()) (void)kv->FlushAll();
  app->EnqueueTimerTask(SyncApp::TimerKind::kGeneral, kFlushKvMs, &CoreSync::FlushKVAll);
}

void CoreSync::ExpireLowPriorityStreams() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr || !app->enable_multi_channel()) return;  // the chain ends here
  const int dropped = NicDetectorV2::ExpireLowPriorityStreamsByRole(app->mgr_nodes()) +
                      NicDetectorV2::ExpireLowPriorityStreamsByRole(app->mds_nodes()) +
                      NicDetectorV2::ExpireLowPriorityStreamsByRole(app->oss_nodes());
  if (dropped > 0) ORVU_LOG(LogTopic::kStates, kLogDbg, "Dropped idle connections nr={}", dropped);
  app->EnqueueTimerTask(SyncApp::TimerKind::kConnCheck, kLowPriorityMs, &CoreSync::ExpireLowPriorityStreams);
}

void CoreSync::DropIdleAwsS3Clients() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return;
  if (AwsS3ClientPool* pool = app->s3_client_pool()) pool->Reclaim();
  app->EnqueueTimerTask(SyncApp::TimerKind::kS3Clients, kIdleS3ClientsMs, &CoreSync::DropIdleAwsS3Clients);
}

bool CoreSync::ReConnectAwsDown() {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return false;
  std::list<S3BucketCfg> cfgs;
  if (S3Store* store = app->s3_store()) store->ListS3BucketCfg(cfgs);
  AwsS3ClientPool* pool = app->s3_client_pool();
  bool probed = false;
  for (const S3BucketCfg& cfg : cfgs) {
    if (pool == nullptr) break;
    // Neither creates a client nor refreshes its last use: an idle client stays reclaimable.
    std::shared_ptr<AwsS3Client> client = pool->Reference(cfg, false);
    if (!client) continue;
    ClientManager* endpoint = nullptr;
    if (client->FetchNextDown(&endpoint)) {
      probed = true;
      const s3http::S3Outcome outcome = endpoint->client->HeadBucket(cfg.bucket_name);
      // Any answer but a retryable failure shows the endpoint is there again.
      if (outcome.ok || !outcome.error.retryable) client->SetActive(endpoint);
    }
    pool->Release(cfg, false);
  }
  app->EnqueueTimerTask(SyncApp::TimerKind::kS3Clients, probed ? kAwsProbeSoonMs : kAwsProbeLaterMs,
                        [] { (void)CoreSync::ReConnectAwsDown(); });
  return probed;
}
