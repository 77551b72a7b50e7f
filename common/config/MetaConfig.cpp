#include "common/config/MetaConfig.h"

#include "common/config/ConfigConvert.h"

MetaConfig::MetaConfig() : AbstractConfig(0, nullptr) {
  LoadDefaults(false);
  InitEtcdDefaults();
}

MetaConfig::MetaConfig(int argc, char** argv, CpuCountFn cpu_count)
    : AbstractConfig(argc, argv, std::move(cpu_count)) {}

MetaConfig::~MetaConfig() = default;

void MetaConfig::LoadDefaults(bool) {
  constexpr bool d = false;
  AbstractConfig::LoadDefaults(d);

  // The cap follows this object's CPU source, so the counts can be worked out for any host.
  auto treesync = [this](std::string& text, unsigned int& out) {
    return ConfigConvert::NrThreadsTreesyncCapped(text, out, OnlineCpuCount());
  };

  AddItem(log_file, d, "log_file", "/var/log/orvu-mds.log");
  AddItem(nr_conn_socks_pernode, d, "nr_conn_socks_pernode", "128");
  AddItem(nr_conn_listeners, d, "nr_conn_listeners", "2");
  AddItem(nr_work_queues, d, "nr_work_queues", "2");
  AddItem(nr_workers, d, "nr_workers", "0");
  AddItem(numa_zone_bind, d, "numa_zone_bind", "", kCfgInNormal, &ConfigConvert::NumaZoneBind);
  AddItem(enable_polling_mode, d, "enable_polling_mode", "false");
  AddItem(sync_ip_whitelist_file, d, "sync_ip_whitelist_file", "/etc/orvu/ipwhitelist-sync");
  AddItem(conn_ip_whitelist_file, d, "conn_ip_whitelist_file", "/etc/orvu/ipwhitelist");
  AddItem(mds_data_dir, d, "mds_data_dir", "/data/mds");
  AddItem(enable_client_xattr, d, "enable_client_xattr", "true");
  AddItem(enable_client_acl, d, "enable_client_acl", "true");
  AddItem(enable_mds_record_read, d, "enable_mds_record_read", "false");
  AddItem(nr_threads_control, d, "nr_threads_control", "6");
  AddItem(nr_threads_comm, d, "nr_threads_comm", "0");
  AddItem(nr_threads_s3_get, d, "nr_threads_s3_get", "0");
  AddItem(nr_threads_close, d, "nr_threads_close", "0");
  AddItem(nr_threads_s3_put, d, "nr_threads_s3_put", "0");
  AddItem(s3_flush_limit, d, "s3_flush_limit", "4");
  AddItem(nr_bucketlink, d, "nr_bucketlink", "4");
  AddItem(nr_threads_unlink, d, "nr_threads_unlink", "0");
  AddItem(nr_threads_s3_unlink, d, "nr_threads_s3_unlink", "0");
  AddItem(nr_threads_s3_scan, d, "nr_threads_s3_scan", "10");
  AddItem(nr_parallel_strips_per_file, d, "nr_parallel_strips_per_file", "16");
  AddItem(conn_comm_bufsize, d, "conn_comm_bufsize", "1m", kCfgInHuman);
  AddItem(worker_bufsize, d, "worker_bufsize", "4m", kCfgInHuman);
  AddItem(stripe_size, d, "stripe_size", "512k", kCfgInHuman);
  AddItem(stripe_count, d, "stripe_count", "4");
  AddItem(enable_worker_numa_affinity, d, "enable_worker_numa_affinity", "false");
  AddItem(enable_listener_numa_affinity, d, "enable_listener_numa_affinity", "false");
  AddItem(meta_dir_cache_limit, d, "meta_dir_cache_limit", "1024000");
  AddItem(lock_grant_wait_ms, d, "lock_grant_wait_ms", "333");
  AddItem(lock_grant_nr_retries, d, "lock_grant_nr_retries", "15");
  AddItem(enable_user_msg_queue, d, "enable_user_msg_queue", "false");
  AddItem(enable_debug_delete_sessions, d, "enable_debug_delete_sessions", "false");
  AddItem(nr_threads_treesync, d, "nr_threads_treesync", "6", kCfgInNormal, treesync);
  AddItem(nr_threads_logsync, d, "nr_threads_logsync", "0", kCfgInNormal, treesync);
  AddItem(enable_throttle_logsync, d, "enable_throttle_logsync", "true");
  AddItem(nr_threads_stale_clean, d, "nr_threads_stale_clean", "4");
  AddItem(osd_down_timeout_sec, d, "osd_down_timeout_sec", "30");
  AddItem(sync_batch_size, d, "sync_batch_size", "200000");
  AddItem(scan_batch_size, d, "scan_batch_size", "100000");
  AddItem(s3_scan_wait_sec, d, "s3_scan_wait_sec", "5");
  AddItem(nr_threads_gc, d, "nr_threads_gc", "8");
  AddItem(nr_threads_s3_gc, d, "nr_threads_s3_gc", "16");
  AddItem(nr_threads_redo, d, "nr_threads_redo", "4");
  AddItem(enable_redo_log, d, "enable_redo_log", "true");
  AddItem(gc_err_scan_interval_sec, d, "gc_err_scan_interval_sec", "3600");
  AddItem(dir_threshold, d, "dir_threshold", "10000000", kCfgInNormal, &ConfigConvert::DirThreshold);
  AddItem(support_standby, d, "support_standby", "false");
  AddItem(enable_export_link_cf, d, "enable_export_link_cf", "true");
  AddItem(master_switch_delay_ms, d, "master_switch_delay_ms", "120000");
  AddItem(enable_down_when_stop, d, "enable_down_when_stop", "false");
  AddItem(nr_max_gc_per_second, d, "nr_max_gc_per_second", "4000");
  AddItem(resync_oplog_worker_queue_size, d, "resync_oplog_worker_queue_size", "10000");
  AddItem(resync_oplog_distance_diff, d, "resync_oplog_distance_diff", "10000");
  AddItem(resync_oplog_check_interval_nr, d, "resync_oplog_check_interval_nr", "50000");
  AddItem(resync_oplog_delay_io_ms, d, "resync_oplog_delay_io_ms", "100");
  AddItem(clientstats_payload_limit, d, "clientstats_payload_limit", "1m", kCfgInHuman);
  AddItem(debug_resync_oplog_rpc_sleep_ms, d, "debug_resync_oplog_rpc_sleep_ms", "0");
  AddItem(lock_timeout_ms, d, "lock_timeout_ms", "3000");
  AddItem(mirror_rpc_timeout_ms, d, "mirror_rpc_timeout_ms", "120000");
  AddItem(nr_threads_migrate, d, "nr_threads_migrate", "8");
  AddItem(msg_recv_timeout_ms, d, "msg_recv_timeout_ms", "5000");
  AddItem(lock_id_max_len, d, "lock_id_max_len", "1024");
  AddItem(lock_waiters_per_client, d, "lock_waiters_per_client", "64");
  AddItem(listing_max_entries, d, "listing_max_entries", "4096");
  AddItem(listener_buffer_bytes, d, "listener_buffer_bytes", "64m", kCfgInHuman);
  AddItem(conn_unauth_max_msgs, d, "conn_unauth_max_msgs", "3");
  AddItem(conn_unauth_msg_max_len, d, "conn_unauth_msg_max_len", "256");
  AddItem(conn_idle_timeout_sec, d, "conn_idle_timeout_sec", "1800");
  AddItem(open_files_per_client, d, "open_files_per_client", "65536");
  AddItem(sessions_per_client_addr, d, "sessions_per_client_addr", "64");

  // This server's S3 client values; the default texts stay those of the common table.
  s3_aws_file_executor_nr.InitStr("1", true, nullptr);
  s3_aws_multi_buffer_size.InitStr("5M", true, nullptr);
  s3_aws_multi_executor_nr.InitStr("1", true, nullptr);
  s3_aws_client_max_connections.InitStr("16", true, nullptr);
}

void MetaConfig::InitEtcdDefaults() {
  constexpr bool d = false;
  AddItem(inode_full_ratio, d, "inode_full_ratio", "0.95");
  AddItem(space_full_ratio, d, "space_full_ratio", "0.95");
  AddItem(gc_work_pause, d, "gc_work_pause", "false");
  AddItem(enable_rof, d, "enable_rof", "false");
  AddItem(gc_pefer_projquota_id, d, "gc_pefer_projquota_id", "0");
  AddItem(enable_rdma_send_notify_mode, d, "enable_rdma_send_notify_mode", "false");
}
