// The storage server's key set, at its defaults only: the metadata server holds it to judge keys
// and values meant for a storage server (ConfigTk::CheckKeyValueValid). It reads no command line
// and no file, and lives for one check.
#pragma once

#include <set>
#include <string>

#include "common/config/AbstractConfig.h"

class StorageConfig : public AbstractConfig {
 public:
  StorageConfig();
  ~StorageConfig() override;

  // The common table, then the storage server's keys (three common keys re-registered with its
  // own defaults). dash_keys is ignored.
  void LoadDefaults(bool dash_keys) override;
  void InitEtcdDefaults() override;

  DynamicConfig<unsigned int> nr_conn_listeners;
  StaticConfig<unsigned int> nr_work_queues;
  DynamicConfig<unsigned int> nr_workers;
  StaticConfig<int> numa_zone_bind;
  DynamicConfig<bool> enable_polling_mode;
  StaticConfig<std::string> sync_ip_whitelist_file;
  StaticConfig<std::string> osd_data_dirs;
  StaticConfig<std::string> mount_args_file;
  DynamicConfig<unsigned int> nr_threads_control;
  DynamicConfig<unsigned int> nr_threads_s3_get;
  DynamicConfig<unsigned int> nr_threads_s3_put;
  DynamicConfig<unsigned int> nr_threads_unlink;
  DynamicConfig<unsigned int> nr_threads_s3_unlink;
  DynamicConfig<unsigned int> nr_threads_ec_redo;
  StaticConfig<unsigned int> worker_bufsize;
  StaticConfig<unsigned int> worker_extra_bufsize;
  StaticConfig<bool> enable_worker_numa_affinity;
  StaticConfig<bool> enable_listener_numa_affinity;
  StaticConfig<std::set<int>> cpu_whitelist;
  DynamicConfig<long> file_read_size;
  DynamicConfig<long> file_readahead_trigger_size;
  DynamicConfig<long> file_readahead_size;
  DynamicConfig<long> file_write_size;
  DynamicConfig<long> file_write_sync_size;
  StaticConfig<bool> enable_file_write_sync;
  StaticConfig<bool> enable_user_msg_queue;
  DynamicConfig<unsigned int> dir_cache_limit;
  DynamicConfig<unsigned int> nr_threads_resync;
  DynamicConfig<unsigned int> nr_threads_treewalk;
  DynamicConfig<bool> enable_resync_qos;
  DynamicConfig<unsigned int> resync_qos_iops;
  DynamicConfig<long> resync_qos_bw;
  DynamicConfig<bool> enable_read_cache;
  DynamicConfig<bool> enable_write_cache;
  DynamicConfig<bool> enable_dio_read;
  DynamicConfig<long> resync_safety_threshold_min;
  DynamicConfig<unsigned int> osd_down_timeout_sec;
  DynamicConfig<bool> enable_s3_compress_gzip;
  DynamicConfig<bool> enable_down_when_stop;
  DynamicConfig<long> sync_batch_size;
  StaticConfig<unsigned long> localchunk_block_size;
  DynamicConfig<unsigned int> clientstats_payload_limit;
  StaticConfig<unsigned int> nr_polling_workers;

  DynamicConfig<double> inode_full_ratio;
  DynamicConfig<double> space_full_ratio;
  DynamicConfig<bool> enable_space_with_ratio;
  DynamicConfig<bool> enable_fast_rpc;
  DynamicConfig<bool> enable_rdma_zcopy;
};
