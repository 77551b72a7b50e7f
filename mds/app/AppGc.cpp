// The application as the garbage collector's environment.
#include "common/config/Config.h"
#include "common/config/SettingDefaults.h"
#include "common/threading/MultiWorkQueue.h"
#include "mds/app/App.h"
#include "mds/cleanup/DisposalPeerMsg.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/session/EntryLockStore.h"
#include "mds/sync/CoreSync.h"
#include "mds/tiering/s3io/AwsIO.h"

void App::gc_mark_needs_resync(const std::string& reason) { (void)MirrorCommTk::SetMirrorNeedsResync(false, reason); }

bool App::gc_mirrored_data_may_go(const std::string& eid) {
  // A change of the file holds its entry lock through its forward and the report a failed one
  // makes: once it is ended, the state below tells whether the group keeps what it did.
  if (EntryLockStore* locks = GrantEntryLocks()) {
    const FileIDLock ended(locks, eid);
  }
  return IsMasterServer() && local_consistency_state() == 0 && IsLocalUpAndClean() &&
         !MirrorCommTk::ReportIsUnacked();
}

bool App::redo_mark_needs_resync(const std::string& reason) {
  return MirrorCommTk::SetMirrorNeedsResync(false, reason);
}

size_t App::redo_queue_length() { return redo_queue_ ? redo_queue_->indirect_work_list_size() : 0; }

bool App::gc_resync_running() { return core_sync_ != nullptr && core_sync_->resync_running(); }

uint32_t App::master_switch_delay_ms() { return config_ ? config_->master_switch_delay_ms.Val() : setting_defaults::kMasterSwitchDelayMs; }

int64_t App::gc_err_scan_interval_sec() { return config_ ? config_->gc_err_scan_interval_sec.Val() : 3600; }

uint32_t App::nr_max_gc_per_second() { return config_ ? config_->nr_max_gc_per_second.Val() : setting_defaults::kNrMaxGcPerSecond; }

std::shared_ptr<tiering::S3IO> App::gc_create_s3io(const S3BucketCfg& cfg) {
  return tiering::CreateS3IO(cfg.type, s3_client_pool_.get());
}

cleanup::GcPeerReply App::gc_tell_secondary(DeleteDisposalEntriesMsg& msg) {
  return cleanup::SendDisposalToSecondary(mds_nodes_.get(), mds_mirror_map_.get(), msg);
}
