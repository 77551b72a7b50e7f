// The metadata server's key set: one item per metadata-server key on top of the common ones.
// MetaConfig() builds a stand-alone object holding every key at its default, for checking keys
// and values meant for a metadata server; Config (the server's object) derives from it and loads.
#pragma once

#include "common/config/AbstractConfig.h"

class MetaConfig : public AbstractConfig {
 public:
  // Every key at its default, cluster defaults included.
  MetaConfig();
  // Members only, nothing registered: the derived class loads.
  MetaConfig(int argc, char** argv, CpuCountFn cpu_count = {});
  ~MetaConfig() override;

  // The common table, then this server's keys (three common keys re-registered), then the values
  // of four S3 client keys changed. dash_keys is ignored: this server registers plain keys.
  void LoadDefaults(bool dash_keys) override;
  // The cluster defaults; registered only after the command line and the file were applied.
  void InitEtcdDefaults() override;

  StaticConfig<std::string> sync_ip_whitelist_file;
  StaticConfig<std::string> mds_data_dir;
  StaticConfig<bool> enable_client_xattr;
  StaticConfig<bool> enable_client_acl;
  // Whether peers may read raw metadata records (GetMdsXAttrMsg); off, as any connection may ask.
  StaticConfig<bool> enable_mds_record_read;

  DynamicConfig<unsigned int> nr_conn_listeners;
  StaticConfig<unsigned int> nr_work_queues;
  DynamicConfig<unsigned int> nr_workers;
  DynamicConfig<unsigned int> nr_threads_control;
  DynamicConfig<unsigned int> nr_threads_close;
  DynamicConfig<unsigned int> nr_threads_comm;
  DynamicConfig<unsigned int> nr_threads_s3_get;
  DynamicConfig<unsigned int> nr_threads_s3_put;
  DynamicConfig<unsigned int> s3_flush_limit;
  DynamicConfig<unsigned int> nr_bucketlink;
  DynamicConfig<unsigned int> nr_threads_unlink;
  DynamicConfig<unsigned int> nr_threads_s3_unlink;
  StaticConfig<unsigned int> nr_threads_s3_scan;
  DynamicConfig<unsigned int> nr_parallel_strips_per_file;

  StaticConfig<unsigned int> conn_comm_bufsize;
  StaticConfig<unsigned int> worker_bufsize;
  StaticConfig<unsigned int> stripe_size;
  StaticConfig<unsigned int> stripe_count;
  StaticConfig<bool> enable_worker_numa_affinity;
  StaticConfig<bool> enable_listener_numa_affinity;
  StaticConfig<int> numa_zone_bind;

  DynamicConfig<unsigned int> meta_dir_cache_limit;
  DynamicConfig<unsigned int> lock_grant_wait_ms;
  DynamicConfig<unsigned int> lock_grant_nr_retries;
  StaticConfig<bool> enable_user_msg_queue;
  StaticConfig<bool> enable_debug_delete_sessions;
  DynamicConfig<bool> enable_polling_mode;
  DynamicConfig<unsigned int> nr_threads_treesync;
  DynamicConfig<unsigned int> nr_threads_logsync;
  DynamicConfig<bool> enable_throttle_logsync;
  DynamicConfig<unsigned int> nr_threads_stale_clean;
  DynamicConfig<unsigned int> osd_down_timeout_sec;
  DynamicConfig<long> sync_batch_size;
  DynamicConfig<unsigned int> scan_batch_size;
  DynamicConfig<unsigned int> s3_scan_wait_sec;
  DynamicConfig<unsigned int> dir_threshold;
  DynamicConfig<unsigned int> nr_threads_gc;
  DynamicConfig<unsigned int> nr_threads_s3_gc;
  DynamicConfig<unsigned int> nr_threads_redo;
  DynamicConfig<bool> enable_redo_log;
  DynamicConfig<long> gc_err_scan_interval_sec;

  StaticConfig<bool> support_standby;
  DynamicConfig<bool> gc_work_pause;
  DynamicConfig<unsigned long> gc_pefer_projquota_id;
  DynamicConfig<unsigned int> nr_max_gc_per_second;
  DynamicConfig<double> inode_full_ratio;
  DynamicConfig<double> space_full_ratio;
  StaticConfig<unsigned int> master_switch_delay_ms;
  DynamicConfig<bool> enable_down_when_stop;
  DynamicConfig<bool> enable_rof;
  DynamicConfig<bool> enable_export_link_cf;
  StaticConfig<int> resync_oplog_worker_queue_size;
  DynamicConfig<unsigned long> resync_oplog_distance_diff;
  DynamicConfig<unsigned long> resync_oplog_check_interval_nr;
  DynamicConfig<unsigned int> resync_oplog_delay_io_ms;
  DynamicConfig<unsigned int> clientstats_payload_limit;
  DynamicConfig<unsigned int> debug_resync_oplog_rpc_sleep_ms;
  DynamicConfig<unsigned long> lock_timeout_ms;
  DynamicConfig<unsigned long> mirror_rpc_timeout_ms;
  DynamicConfig<unsigned int> nr_threads_migrate;
  // What one peer may make the server hold or wait on.
  DynamicConfig<unsigned int> msg_recv_timeout_ms;
  DynamicConfig<unsigned int> lock_id_max_len;
  DynamicConfig<unsigned int> lock_waiters_per_client;
  DynamicConfig<unsigned int> listing_max_entries;
  DynamicConfig<unsigned int> listener_buffer_bytes;
  DynamicConfig<unsigned int> conn_unauth_max_msgs;
  DynamicConfig<unsigned int> conn_unauth_msg_max_len;
  DynamicConfig<unsigned int> conn_idle_timeout_sec;
  DynamicConfig<unsigned int> open_files_per_client;
  DynamicConfig<unsigned int> sessions_per_client_addr;
};
