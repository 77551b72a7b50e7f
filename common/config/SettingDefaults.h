// The defaults of the configuration keys that are answered where no configuration is read: by the
// application before start-up loaded one, by the hooks of a thread without an application (a
// tool, a database opened offline) and by the test-only bases of the application's interfaces.
// Each equals its key's default in the key tables, so these three answer alike and as a
// configured server with an empty configuration file would.
#pragma once

#include <cstdint>

namespace setting_defaults {

// "space_full_ratio" and "inode_full_ratio".
inline constexpr double kSpaceFullRatio = 0.95;
inline constexpr double kInodeFullRatio = 0.95;
// "dir_threshold" and "meta_dir_cache_limit".
inline constexpr uint32_t kDirThreshold = 10000000;
inline constexpr uint32_t kMetaDirCacheLimit = 1024000;
// "enable_client_acl" and "enable_client_xattr".
inline constexpr bool kEnableClientAcl = true;
inline constexpr bool kEnableClientXattr = true;
// "scan_batch_size": records of one disposal-scan batch.
inline constexpr unsigned kScanBatchSize = 100000;
// "conn_mds_port" and "conn_mds_port_udp".
inline constexpr uint16_t kConnMdsPort = 7001;
inline constexpr uint16_t kConnMdsPortUdp = 7001;
// "sync_batch_size" and "resync_oplog_worker_queue_size".
inline constexpr long kSyncBatchSize = 200000;
inline constexpr int kResyncOplogWorkerQueueSize = 10000;
// The log-dispatch throttle: "enable_throttle_logsync", "resync_oplog_check_interval_nr",
// "resync_oplog_distance_diff", "resync_oplog_delay_io_ms".
inline constexpr bool kEnableThrottleLogsync = true;
inline constexpr uint64_t kResyncOplogCheckIntervalNr = 50000;
inline constexpr uint64_t kResyncOplogDistanceDiff = 10000;
inline constexpr unsigned kResyncOplogDelayIoMs = 100;
// "master_switch_delay_ms" and "nr_max_gc_per_second".
inline constexpr uint32_t kMasterSwitchDelayMs = 120000;
inline constexpr uint32_t kNrMaxGcPerSecond = 4000;
// "timeout_osd_pending", "timeout_loop_sleep" (seconds), "osd_down_timeout_sec", "lock_timeout_ms".
inline constexpr unsigned kTimeoutOsdPendingSecs = 15;
inline constexpr unsigned kTimeoutLoopSleepSecs = 3;
inline constexpr unsigned kOsdDownTimeoutSecs = 30;
inline constexpr uint64_t kLockTimeoutMs = 3000;
// "mds_data_dir".
inline constexpr const char* kMdsDataDir = "/data/mds";

}  // namespace setting_defaults
