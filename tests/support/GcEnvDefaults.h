// The answers of a server without the modules behind cleanup::GcEnv, for the applications of tests and
// benchmarks: each overrides what its case needs. The server's App implements every hook itself;
// cleanup::GcEnv keeps no default, so a hook it lacks does not build.
#pragma once

#include "common/config/SettingDefaults.h"
#include "mds/cleanup/GcEnv.h"

namespace testsupport {

class GcEnvDefaults : public cleanup::GcEnv {
 public:
  bool gc_shutting_down() override { return false; }
  bool gc_resync_running() override { return false; }
  MultiWorkQueue* gc_unlink_queue() override { return nullptr; }
  uint32_t master_switch_delay_ms() override { return setting_defaults::kMasterSwitchDelayMs; }
  int64_t gc_err_scan_interval_sec() override { return 3600; }
  uint32_t nr_max_gc_per_second() override { return setting_defaults::kNrMaxGcPerSecond; }
  bool gc_paused() override { return false; }
  S3Store* gc_s3_store() override { return nullptr; }
  cleanup::GCMgr* gc_chunk_mgr() override { return nullptr; }
};

}  // namespace testsupport
