#include "common/config/StorageConfig.h"

#include "common/config/ConfigConvert.h"

StorageConfig::StorageConfig() : AbstractConfig(0, nullptr) {
  StorageConfig::LoadDefaults(false);
  StorageConfig::InitEtcdDefaults();
}

StorageConfig::~StorageConfig() = default;

void StorageConfig::LoadDefaults(bool) {
  constexpr bool d = false;
  AbstractConfig::LoadDefaults(d);
  AddItem(nr_conn_socks_pernode, d, "nr_conn_socks_pernode", "256");
  AddItem(nr_conn_listeners, d, "nr_conn_listeners", "4");
  AddItem(nr_work_queues, d, "nr_work_queues", "4");
  AddItem(nr_workers, d, "nr_workers", "0", kCfgInNormal, ConfigConvert::NrWorkers);
  AddItem(numa_zone_bind, d, "numa_zone_bind", "", kCfgInNormal, ConfigConvert::NumaZoneBind);
  AddItem(enable_polling_mode, d, "enable_polling_mode", "false");
  AddItem(log_file, d, "log_file", "/var/log/orvu-oss.log");
  AddItem(sync_ip_whitelist_file, d, "sync_ip_whitelist_file", "/etc/orvu/ipwhitelist-sync");
  AddItem(conn_ip_whitelist_file, d, "conn_ip_whitelist_file", "/etc/orvu/ipwhitelist");
  AddItem(osd_data_dirs, d, "osd_data_dirs", "");
  AddItem(mount_args_file, d, "mount_args_file", "");
  AddItem(nr_threads_control, d, "nr_threads_control", "6");
  AddItem(nr_threads_s3_get, d, "nr_threads_s3_get", "4");
  AddItem(nr_threads_s3_put, d, "nr_threads_s3_put", "4");
  AddItem(nr_threads_unlink, d, "nr_threads_unlink", "8");
  AddItem(nr_threads_s3_unlink, d, "nr_threads_s3_unlink", "16");
  AddItem(nr_threads_ec_redo, d, "nr_threads_ec_redo", "2");
  AddItem(worker_bufsize, d, "worker_bufsize", "4m", kCfgInHuman);
  AddItem(worker_extra_bufsize, d, "worker_extra_bufsize", "16m", kCfgInHuman);
  AddItem(enable_worker_numa_affinity, d, "enable_worker_numa_affinity", "false");
  AddItem(enable_listener_numa_affinity, d, "enable_listener_numa_affinity", "false");
  AddItem(cpu_whitelist, d, "cpu_whitelist", "");
  AddItem(file_read_size, d, "file_read_size", "1m", kCfgInHuman);
  AddItem(file_readahead_trigger_size, d, "file_readahead_trigger_size", "4m", kCfgInHuman);
  AddItem(file_readahead_size, d, "file_readahead_size", "0", kCfgInHuman);
  AddItem(file_write_size, d, "file_write_size", "1m", kCfgInHuman);
  AddItem(file_write_sync_size, d, "file_write_sync_size", "0", kCfgInHuman);
  AddItem(enable_file_write_sync, d, "enable_file_write_sync", "false");
  AddItem(enable_user_msg_queue, d, "enable_user_msg_queue", "false");
  AddItem(dir_cache_limit, d, "dir_cache_limit", "102400");
  AddItem(nr_threads_resync, d, "nr_threads_resync", "12");
  AddItem(nr_threads_treewalk, d, "nr_threads_treewalk", "6");
  AddItem(enable_resync_qos, d, "enable_resync_qos", "true");
  AddItem(resync_qos_iops, d, "resync_qos_iops", "1000");
  AddItem(resync_qos_bw, d, "resync_qos_bw", "1000M", kCfgInHuman);
  AddItem(enable_read_cache, d, "enable_read_cache", "true");
  AddItem(enable_write_cache, d, "enable_write_cache", "false");
  AddItem(enable_dio_read, d, "enable_dio_read", "false");
  AddItem(rdma_submit_size_kb, d, "rdma_submit_size_kb", "64");
  AddItem(resync_timeout_sec, d, "resync_timeout_sec", "120");
  AddItem(resync_safety_threshold_min, d, "resync_safety_threshold_min", "30");
  AddItem(osd_down_timeout_sec, d, "osd_down_timeout_sec", "30");
  AddItem(enable_s3_compress_gzip, d, "enable_s3_compress_gzip", "false");
  AddItem(enable_down_when_stop, d, "enable_down_when_stop", "false");
  AddItem(sync_batch_size, d, "sync_batch_size", "200000");
  AddItem(localchunk_block_size, d, "localchunk_block_size", "32m", kCfgInHuman, ConfigConvert::LocalchunkBlockSize);
  AddItem(clientstats_payload_limit, d, "clientstats_payload_limit", "1m", kCfgInHuman);
  AddItem(nr_polling_workers, d, "nr_polling_workers", "0");
}

void StorageConfig::InitEtcdDefaults() {
  constexpr bool d = false;
  AddItem(inode_full_ratio, d, "inode_full_ratio", "0.95");
  AddItem(space_full_ratio, d, "space_full_ratio", "0.95");
  AddItem(enable_space_with_ratio, d, "enable_space_with_ratio", "true");
  AddItem(enable_fast_rpc, d, "enable_fast_rpc", "false");
  AddItem(enable_rdma_send_notify_mode, d, "enable_rdma_send_notify_mode", "false");
  AddItem(enable_rdma_zcopy, d, "enable_rdma_zcopy", "true");
}
