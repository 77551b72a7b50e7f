// The answers of a server without the modules behind kv::DisposalEnv, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// kv::DisposalEnv keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/kv/DisposalEnv.h"

namespace testsupport {

class DisposalEnvDefaults : public kv::DisposalEnv {
 public:
  unsigned scan_batch_size() override { return setting_defaults::kScanBatchSize; }
  bool gc_work_pause() override { return false; }
  uint64_t gc_pefer_projquota_id() override { return 0; }
  size_t GcQueueLength(bool s3) override {
    (void)s3;
    return 0;
  }
  kv::DisposalMetaStore* meta_store() override { return nullptr; }
};

}  // namespace testsupport
