// The application a tiering test scripts: mastership, local state, resync and stop flags, the
// S3 store, the flush queue (no workers: the test runs what lands there), the database and the
// pool sizes. on_put runs at the start of every put work, on its worker.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/threading/MultiWorkQueue.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/TieringRecord.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "tests/support/TieringAppDefaults.h"

namespace tieringtest {

class FakeTieringApp : public testsupport::TieringAppDefaults {
 public:
  bool IsMasterServer() override { return master.load(); }
  bool IsLocalUpAndClean() override { return up_clean.load(); }
  bool mirror_resync_running() override {
    if (on_put) on_put();
    return resync.load();
  }
  bool AppTerminating() override { return terminating.load(); }
  S3Store* tiering_s3_store() override { return &store; }
  tiering::TieringEngine* tiering_engine() override { return engine; }
  MultiWorkQueue* tiering_flush_queue() override { return flush_queue.get(); }
  MetaKV* meta_kv() override { return kv; }
  uint32_t master_switch_delay_ms() override { return delay_ms; }
  uint32_t nr_threads_s3_put() override { return nr_put; }
  uint32_t nr_threads_s3_scan() override { return nr_scan; }
  // Notes what a flush asked for; no context comes back.
  std::unique_ptr<tiering::FlushExport> NewFlushExport(const S3BucketCfg& cfg, std::shared_ptr<MultiWorkQueue> put_queue,
                                                       std::shared_ptr<TieringRecord> record) override {
    ++flush_exports;
    flush_export_bucket = cfg.bucket_id;
    flush_export_queue = put_queue.get();
    flush_export_record = std::move(record);
    return nullptr;
  }

  void AddRule(uint32_t tid, int64_t cold, const std::string& policy, uint32_t put = 0, uint32_t scan = 0) {
    S3TieringCfg cfg;
    cfg.tid = tid;
    cfg.cold = cold;
    cfg.policy = policy;
    cfg.eid = "dir" + std::to_string(tid);
    cfg.nr_threads_s3_put = put;
    cfg.nr_threads_s3_scan = scan;
    store.AddS3TieringCfg(tid, cfg);
  }

  std::atomic<bool> master{true};
  std::atomic<bool> up_clean{true};
  std::atomic<bool> resync{false};
  std::atomic<bool> terminating{false};
  S3Store store;
  tiering::TieringEngine* engine = nullptr;
  std::shared_ptr<MultiWorkQueue> flush_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  MetaKV* kv = nullptr;
  uint32_t delay_ms = 120000;
  uint32_t nr_put = 0;
  uint32_t nr_scan = 10;
  std::function<void()> on_put;
  int flush_exports = 0;
  uint32_t flush_export_bucket = 0;
  MultiWorkQueue* flush_export_queue = nullptr;
  std::shared_ptr<TieringRecord> flush_export_record;
};

}  // namespace tieringtest
